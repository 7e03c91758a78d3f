// @vitest-environment node
import { describe, expect, it } from "vitest";
import { failureText } from "../transport";
import { describeFailure } from "./errors";

describe("a failed answer in plain words", () => {
  it.each([
    ["a refused key, OpenAI's body", 'API Client Error (401): {"error": {"message": "Invalid API key provided: sk-…", "type": "invalid_request_error"}}',
     "The provider refused the API key", "Invalid API key provided: sk-…", true],
    ["the same through the workflow", 'Workflow failed: API Client Error (403): {"error": "Forbidden for this key"}',
     "The provider refused the API key", "Forbidden for this key", true],
    ["a rate limit with a message field", 'API Client Error (429): {"message": "Slow down"}', "The provider's rate limit was reached", "Slow down", false],
    ["a body that is no JSON", "API Client Error (400): bad things", "The provider rejected the request", "bad things", false],
    ["a stream error", "Stream Error (overloaded): Try later", "The answer stopped with an error", "Try later", false],
    ["a missing key", "API Key is missing. Please set it in Settings.", "No API key for this provider", "Add the provider's key to send messages.", true],
    ["anything else", "Workflow failed: Empty response from API after 3 retries.", "The answer could not be finished", "Empty response from API after 3 retries.", false],
  ])("%s", (_name, text, title, message, keys) => {
    expect(describeFailure(text)).toEqual({ title, message, raw: text, keys });
  });
});

describe("a failure's text", () => {
  it.each([
    ["a text", "Disk full", "Disk full"],
    ["an error", new Error("Boom"), "Boom"],
    ["a record with a message", { message: "User cancelled the save dialog.", path: null, status: "cancelled" }, "User cancelled the save dialog."],
    ["a record without one", { code: 7 }, '{"code":7}'],
  ])("%s", (_name, failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});
