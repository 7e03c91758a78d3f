// The web commands the interface calls itself: the provider's uploaded files, the weather key and link previews.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { LinkMetadata } from "@morvane/commands";

export type { LinkMetadata };

// One file of the provider's Files service as its listing gives it (the fields the storage panel shows).
export interface ProviderFile {
  name: string;
  displayName?: string;
  sizeBytes?: string | number;
  state?: string;
  expirationTime?: string;
}

export class WebClient {
  constructor(private readonly transport: Transport) {}

  async providerFiles(): Promise<ProviderFile[]> {
    const answer = (await call(this.transport, "list_files")) as { files?: unknown } | null;
    return Array.isArray(answer?.files) ? (answer.files as ProviderFile[]).filter((file) => typeof file?.name === "string") : [];
  }

  deleteProviderFile(name: string) {
    return call(this.transport, "delete_provider_file", { name });
  }

  async weatherKey(): Promise<string | null> {
    const key = await call(this.transport, "get_weather_api_key");
    return typeof key === "string" ? key : null;
  }

  // The empty text removes the stored key.
  setWeatherKey(key: string) {
    return call(this.transport, "set_weather_api_key", { key });
  }

  linkMetadata(url: string) {
    return call(this.transport, "resolve_link_metadata", { url });
  }
}
