// @vitest-environment node
import { describe, expect, it } from "vitest";
import { linksIn } from "./link_previews";

describe("linksIn", () => {
  it("finds each web address once, without the punctuation around it", () => {
    const text = "See [docs](https://a.test/x?y=1). Also https://b.test/path, and https://a.test/x?y=1 again; " +
      "<https://c.test/> and ftp://d.test/ or **https://e.test/p**.";
    expect(linksIn(text)).toEqual(["https://a.test/x?y=1", "https://b.test/path", "https://c.test/", "https://e.test/p"]);
  });
});
