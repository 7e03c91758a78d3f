// Preview cards (title, description, site icon, image) of the web links in a finished answer, each address asked
// of the core once per window however often it appears.

import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import { WebClient, type LinkMetadata } from "../clients/web";
import type { Transport } from "../transport";
import "./link_previews.css";

export const LinkPreviewTransport = createContext<Transport | null>(null);

// At most this many cards under one answer.
const MAX_CARDS = 3;
const known = new Map<string, Promise<LinkMetadata | null>>();

// The http and https addresses of a Markdown text in order of appearance, without repeats; a closing bracket or
// punctuation that ends a sentence is not part of an address.
export function linksIn(text: string): string[] {
  const found: string[] = [];
  for (const match of text.matchAll(/https?:\/\/[^\s<>()"'`\]]+/g)) {
    const url = match[0].replace(/[.,;:!?*_]+$/, "");
    if (!found.includes(url)) found.push(url);
  }
  return found;
}

function metadata(transport: Transport, url: string): Promise<LinkMetadata | null> {
  let pending = known.get(url);
  if (!pending) {
    pending = new WebClient(transport).linkMetadata(url).catch(() => null);
    known.set(url, pending);
  }
  return pending;
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// Only an http or https address is shown as an image or icon source.
function webAddress(value: string | null | undefined): string | null {
  return value && /^https?:\/\//i.test(value) ? value : null;
}

function Card({ transport, url }: { transport: Transport; url: string }) {
  const [data, setData] = useState<LinkMetadata | null>(null);
  useEffect(() => {
    let live = true;
    void metadata(transport, url).then((found) => live && setData(found));
    return () => void (live = false);
  }, [transport, url]);
  if (!data || (!data.title && !data.description)) return null;
  const icon = webAddress(data.icon);
  const image = webAddress(data.image);
  return (
    <a class="link-preview" data-testid="link-preview" href={url} target="_blank" rel="noopener noreferrer">
      {image && <img class="link-preview-image" src={image} alt="" loading="lazy" referrerpolicy="no-referrer" />}
      <span class="link-preview-text">
        <span class="link-preview-title">
          {icon && <img class="link-preview-icon" src={icon} alt="" loading="lazy" referrerpolicy="no-referrer" />}
          {data.title ?? hostOf(data.final_url)}
        </span>
        {data.description && <span class="link-preview-description">{data.description}</span>}
      </span>
    </a>
  );
}

export function LinkPreviews({ text }: { text: string }) {
  const transport = useContext(LinkPreviewTransport);
  if (!transport) return null;
  const links = linksIn(text).slice(0, MAX_CARDS);
  if (links.length === 0) return null;
  return (
    <div class="link-previews">
      {links.map((url) => <Card key={url} transport={transport} url={url} />)}
    </div>
  );
}
