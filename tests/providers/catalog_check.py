"""Reads the embedded catalog texts with PyYAML, applies the catalog's defaults and vocabularies independently of
the C++ loader, and compares the result with what the loader produced.

Usage: catalog_check.py <catalog dump tool> <catalog source folder>
Exit status 0 when everything matches; otherwise the differences are printed and the status is 1.
"""

import json
import os
import subprocess
import sys

import yaml

LEVELS = ["minimal", "low", "medium", "high", "max"]
PLAIN_FLAGS = ["search", "caching", "structured", "tiers", "code_execution", "url_context", "google_maps",
               "computer_use", "image_generation", "audio_output"]
OPTIONAL_FLAGS = ["tools", "vision", "streaming", "system_role", "reasoning", "reasoning_effort", "json_mode",
                  "developer_role"]


def text(value):
    assert isinstance(value, str), f"expected text, got {value!r}"
    return value


def thinking(value):
    value = text(value).lower()
    return value if value in ("basic", "full") else "none"


def levels(values):
    return [v.lower() for v in map(text, values) if v.lower() in LEVELS]


def number(value):
    assert isinstance(value, (int, float)) and not isinstance(value, bool), f"expected a number, got {value!r}"
    return float(value)


def unsigned(value):
    assert isinstance(value, int) and not isinstance(value, bool) and value >= 0, f"expected unsigned, got {value!r}"
    return value


def boolean(value):
    assert isinstance(value, bool), f"expected a boolean, got {value!r}"
    return value


def opt(value, convert):
    return None if value is None else convert(value)


def provider(doc):
    kind = text(doc["kind"]).lower()
    return {
        "id": text(doc["id"]),
        "display_name": text(doc["display_name"]),
        "description": text(doc["description"]),
        "icon": text(doc["icon"]),
        "kind": kind if kind in ("gemini", "openai_responses") else "openai_compat",
        "base_url": opt(doc.get("base_url"), text),
        "api_key_db_field": opt(doc.get("api_key_db_field"), text),
        "models_endpoint": opt(doc.get("models_endpoint"), text),
        "default_model": opt(doc.get("default_model"), text),
        "supported_service_tiers": [text(t) for t in doc.get("supported_service_tiers", [])],
        "cost_format": text(doc.get("cost_format", "")),
        "energy_billing": doc.get("cost_billing", "") == "energy",
        "custom_headers": {text(k): text(v) for k, v in (doc.get("custom_headers") or {}).items()},
        "key_url": text(doc.get("key_url", "")),
        "popular": boolean(doc.get("popular", False)),
    }


def pricing(block):
    if block is None:
        return None
    return {
        "input_per_million": number(block["input_per_million"]),
        "output_per_million": number(block["output_per_million"]),
        "cached_input_per_million": number(block.get("cached_input_per_million", 0)),
        "cached_output_per_million": opt(block.get("cached_output_per_million"), number),
        "currency": text(block.get("currency", "USD")),
        "long_context_input_per_million": opt(block.get("long_context_input_per_million"), number),
        "long_context_output_per_million": opt(block.get("long_context_output_per_million"), number),
        "long_context_cached_input_per_million": opt(block.get("long_context_cached_input_per_million"), number),
        "long_context_threshold": opt(block.get("long_context_threshold"), unsigned),
    }


def override(entry):
    prices = pricing(entry.get("pricing"))
    source = entry.get("pricing_source")
    if source is None:
        source = "static" if prices is not None else "estimated"
    else:
        source = text(source).lower()
        source = source if source in ("estimated", "free") else "static"
    listed = entry.get("thinking_levels", [])
    out = {
        "display_name": opt(entry.get("display_name"), text),
        "description": opt(entry.get("description"), text),
        "pricing": prices,
        "pricing_source": source,
        "thinking": opt(entry.get("thinking"), thinking),
        "thinking_levels": levels(listed) if listed else None,
        "is_chat": boolean(entry.get("is_chat", True)),
        "max_context_length": opt(entry.get("max_context_length"), unsigned),
        "max_output_tokens": opt(entry.get("max_output_tokens"), unsigned),
        "max_images": opt(entry.get("max_images"), unsigned),
    }
    for flag in PLAIN_FLAGS:
        out[flag] = boolean(entry.get(flag, False))
    for flag in OPTIONAL_FLAGS:
        out[flag] = opt(entry.get(flag), boolean)
    return out


def registry_entry(entry):
    return {
        "display_name": text(entry["display_name"]),
        "description": text(entry.get("description", "")),
        "context_length": unsigned(entry["context_length"]),
        "max_output_tokens": opt(entry.get("max_output_tokens"), unsigned),
        "thinking": thinking(entry["thinking"]),
        "thinking_levels": levels(entry.get("thinking_levels", [])),
        "tools": boolean(entry.get("tools", True)),
        "streaming": boolean(entry.get("streaming", True)),
        "system_role": boolean(entry.get("system_role", True)),
        "reasoning": boolean(entry.get("reasoning", False)),
        "reasoning_effort": boolean(entry.get("reasoning_effort", False)),
        "vision": boolean(entry.get("vision", False)),
        "json_mode": boolean(entry.get("json_mode", False)),
        "temperature_min": number(entry.get("temperature_min", 0.0)),
        "temperature_max": number(entry.get("temperature_max", 2.0)),
    }


def compare(label, expected, actual, problems):
    if expected != actual:
        problems.append(f"{label}:\n  python: {json.dumps(expected, sort_keys=True)}\n"
                        f"  loader: {json.dumps(actual, sort_keys=True)}")


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    dump = json.loads(subprocess.run([tool], check=True, capture_output=True, text=True).stdout)
    problems = []

    # The embedded bytes are the catalog files as they are now.
    for group in ("providers", "registry"):
        for document in dump["documents"][group]:
            with open(os.path.join(folder, group, document["name"] + ".yaml"), encoding="utf-8") as f:
                if f.read() != document["text"]:
                    problems.append(f"embedded {group}/{document['name']} differs from the file")

    providers, overrides, order = [], {}, []
    for document in dump["documents"]["providers"]:
        doc = yaml.safe_load(document["text"])
        providers.append(provider(doc))
        for entry in doc.get("models", []):
            key = f"{doc['id']}/{text(entry['id'])}"
            if key not in overrides:
                order.append(key)
            overrides[key] = override(entry)
    registry = {}
    for document in dump["documents"]["registry"]:
        for entry in yaml.safe_load(document["text"])["models"]:
            registry[text(entry["id"])] = registry_entry(entry)

    compare("provider list", providers, dump["providers"], problems)
    compare("override order", order, dump["override_order"], problems)
    for key in sorted(set(overrides) | set(dump["overrides"])):
        compare(f"override {key}", overrides.get(key), dump["overrides"].get(key), problems)
    for key in sorted(set(registry) | set(dump["registry"])):
        compare(f"registry {key}", registry.get(key), dump["registry"].get(key), problems)

    for problem in problems:
        print(problem)
    print(f"checked {len(providers)} providers, {len(overrides)} overrides, {len(registry)} registry entries")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
