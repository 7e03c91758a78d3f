// The provider catalog's commands: providers, their models with prices and capabilities, stored keys and a
// connection test.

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
    return this.transport.invoke<ProviderInfo[]>("get_providers");
  }

  models(provider: string) {
    return this.transport.invoke<ModelInfo[]>("get_models", { provider });
  }

  allModels() {
    return this.transport.invoke<ModelInfo[]>("get_all_models");
  }

  // The stored key, or null. Callers keep only `keyHint` of it.
  apiKey(providerId: string) {
    return this.transport.invoke<string | null>("get_provider_api_key", { providerId });
  }

  // An empty key removes the stored one.
  setApiKey(providerId: string, key: string) {
    return this.transport.invoke("set_provider_api_key", { providerId, key });
  }

  // One small request to the provider with its stored key; answers the provider's one-line verdict.
  testConnection(provider: string, model?: string) {
    return this.transport.invoke<string>("test_title_generation_connection", model ? { provider, model } : { provider });
  }
}
