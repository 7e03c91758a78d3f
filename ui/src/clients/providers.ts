// The provider catalog's commands: providers, their models with prices and capabilities, stored keys and a
// connection test.

import { call } from "../commands";
import type { Transport } from "../transport";

export interface ProviderInfo {
  id: string;
  display_name: string;
  description: string;
  has_api_key: boolean;
  requires_api_key: boolean;
  kind: string;
  icon?: string;
  supported_service_tiers?: { value: string; label: string; description: string }[];
  // The page where a key is made, when the catalog names one.
  key_url?: string;
  popular?: boolean;
}

export interface ModelPricing {
  input_per_million: number;
  output_per_million: number;
  cached_input_per_million: number;
  cached_output_per_million?: number | null;
  currency: string;
  long_context_input_per_million?: number;
  long_context_output_per_million?: number;
  long_context_cached_input_per_million?: number;
  long_context_threshold?: number;
}

export type ModelCapabilities = { thinking: "none" | "basic" | "full"; supported_thinking_levels: string[] } & Record<string, unknown>;

export interface ModelInfo {
  id: string;
  provider: string;
  display_name: string;
  description?: string;
  max_context_length?: number | null;
  max_output_tokens?: number | null;
  max_images?: number | null;
  capabilities?: ModelCapabilities;
  pricing?: ModelPricing;
  pricing_source?: "api" | "static" | "estimated" | "free";
  is_chat?: boolean;
  deprecated?: boolean;
  deprecated_message?: string | null;
}

// The part of a stored key that may be shown: its last four characters.
export function keyHint(key: string | null | undefined): string {
  return key ? "…" + key.slice(-4) : "";
}

export class ProvidersClient {
  constructor(private readonly transport: Transport) {}

  providers() {
    return (call(this.transport, "get_providers") as Promise<ProviderInfo[]>);
  }

  models(provider: string) {
    return (call(this.transport, "get_models", { provider }) as Promise<ModelInfo[]>);
  }

  allModels() {
    return (call(this.transport, "get_all_models") as Promise<ModelInfo[]>);
  }

  // The stored key, or null. Callers keep only `keyHint` of it.
  apiKey(providerId: string) {
    return (call(this.transport, "get_provider_api_key", { providerId }) as Promise<string | null>);
  }

  // An empty key removes the stored one.
  setApiKey(providerId: string, key: string) {
    return call(this.transport, "set_provider_api_key", { providerId, key });
  }

  // One small request to the provider with its stored key; answers the provider's one-line verdict.
  testConnection(provider: string, model?: string) {
    return (call(this.transport, "test_title_generation_connection", model ? { provider, model } : { provider }) as Promise<string>);
  }
}
