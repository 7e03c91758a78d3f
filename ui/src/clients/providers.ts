// The provider catalog's commands: providers, their models with prices and capabilities, stored keys and a
// connection test.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { ModelCapabilities, ModelInfo, ModelPricing, ProviderInfo } from "@morvane/commands";

export type { ModelCapabilities, ModelInfo, ModelPricing, ProviderInfo };

// The part of a stored key that may be shown: its last four characters.
export function keyHint(key: string | null | undefined): string {
  return key ? "…" + key.slice(-4) : "";
}

export class ProvidersClient {
  constructor(private readonly transport: Transport) {}

  providers() {
    return call(this.transport, "get_providers");
  }

  models(provider: string) {
    return call(this.transport, "get_models", { provider });
  }

  allModels() {
    return call(this.transport, "get_all_models");
  }

  // The stored key, or null. Callers keep only `keyHint` of it.
  apiKey(providerId: string) {
    return call(this.transport, "get_provider_api_key", { providerId });
  }

  // An empty key removes the stored one.
  setApiKey(providerId: string, key: string) {
    return call(this.transport, "set_provider_api_key", { providerId, key });
  }

  // One small request to the provider with its stored key; answers the provider's one-line verdict.
  testConnection(provider: string, model?: string) {
    return call(this.transport, "test_title_generation_connection", model ? { provider, model } : { provider });
  }
}
