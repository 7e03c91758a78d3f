// Two pages of the Settings window: how answers are asked for (for the chosen workspace profile, or for all chats
// without one) with chat titles and context summaries, and the agent skills.

import { useCallback, useEffect, useState } from "preact/hooks";
import { ProvidersClient, type ProviderInfo } from "../clients/providers";
import { SettingsClient, THINKING_LEVELS, THINKING_SUMMARIES, type SkillInfo, type WorkspaceSettings } from "../clients/settings";
import { JsonView } from "../panels/json_view";
import { failureText } from "../transport";

export interface Profile {
  id: number;
  name: string;
  path: string;
}

export type Attempt = <T>(work: () => Promise<T>) => Promise<T | undefined>;

const optional = (text: string) => (text.trim() ? text.trim() : null);

export function AnswerSettings({ client, probe, profile, providers, attempt }: { client: SettingsClient; probe: ProvidersClient; profile: Profile | null; providers: ProviderInfo[]; attempt: Attempt }) {
  const [settings, setSettings] = useState<WorkspaceSettings | null>(null);
  const [saved, setSaved] = useState(false);
  const [verdict, setVerdict] = useState("");
  const id = profile?.id ?? null;
  useEffect(() => {
    setSettings(null);
    attempt(async () => setSettings(await client.workspaceSettings(id)));
  }, [attempt, client, id]);
  if (!settings) return null;
  const change = (patch: Partial<WorkspaceSettings>) => {
    setSaved(false);
    setSettings({ ...settings, ...patch });
  };
  const save = async () => {
    const { temperature = NaN, maxOutputTokens = NaN } = settings;
    if (!Number.isFinite(temperature) || temperature < 0 || temperature > 2)
      return void attempt(() => Promise.reject("The temperature must be a number from 0 to 2."));
    if (!Number.isInteger(maxOutputTokens) || maxOutputTokens < 1)
      return void attempt(() => Promise.reject("The answer length must be a whole number of tokens, at least 1."));
    if (await attempt(async () => (await client.saveWorkspaceSettings(id, settings), true))) setSaved(true);
  };
  const test = (provider: string | null | undefined, model: string | null | undefined) => {
    if (!provider) return setVerdict("Choose a provider first.");
    setVerdict("Testing…");
    probe.testConnection(provider, model ?? undefined).then(setVerdict, (failure) => setVerdict(failureText(failure)));
  };
  const providerSelect = (label: string, value: string | null | undefined, onChange: (id: string | null) => void) => (
    <label>
      {label}
      <select aria-label={label} value={value ?? ""} onChange={(e) => onChange(optional((e.target as HTMLSelectElement).value))}>
        <option value="">Automatic</option>
        {providers.map((p) => <option key={p.id} value={p.id}>{p.display_name}</option>)}
      </select>
    </label>
  );
  return (
    <form class="settings-page" data-testid="answer-settings" noValidate onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h2>Answers {profile ? <span class="note">for the workspace “{profile.name}”</span> : <span class="note">for chats without a workspace</span>}</h2>
      <div class="settings-grid">
        <label>
          Thinking level
          <select aria-label="Thinking level" value={settings.thinkingLevel} onChange={(e) => change({ thinkingLevel: (e.target as HTMLSelectElement).value })}>
            {THINKING_LEVELS.map((level) => <option key={level} value={level}>{level}</option>)}
          </select>
        </label>
        <label>
          Thinking summaries
          <select aria-label="Thinking summaries" value={settings.thinkingSummaries} onChange={(e) => change({ thinkingSummaries: (e.target as HTMLSelectElement).value })}>
            {THINKING_SUMMARIES.map((value) => <option key={value} value={value}>{value === "auto" ? "shown" : "not shown"}</option>)}
          </select>
        </label>
        <label>
          Temperature
          <input type="number" aria-label="Temperature" min={0} max={2} step={0.1} value={settings.temperature}
            onInput={(e) => change({ temperature: Number((e.target as HTMLInputElement).value) })} />
        </label>
        <label>
          Longest answer (tokens)
          <input type="number" aria-label="Longest answer" min={1} step={1} value={settings.maxOutputTokens}
            onInput={(e) => change({ maxOutputTokens: Number((e.target as HTMLInputElement).value) })} />
        </label>
        <label class="inline">
          <input type="checkbox" checked={settings.stream} onChange={(e) => change({ stream: (e.target as HTMLInputElement).checked })} /> Stream answers
        </label>
      </div>
      <h3>Chat titles</h3>
      <div class="settings-grid">
        <label class="inline">
          <input type="checkbox" checked={settings.titleGenerationEnabled} onChange={(e) => change({ titleGenerationEnabled: (e.target as HTMLInputElement).checked })} /> Generate titles
        </label>
        {providerSelect("Title provider", settings.titleGenerationProvider, (id) => change({ titleGenerationProvider: id }))}
        <label>
          Title model
          <input aria-label="Title model" placeholder="the provider's default" value={settings.titleGenerationModel ?? ""} onInput={(e) => change({ titleGenerationModel: optional((e.target as HTMLInputElement).value) })} />
        </label>
        <button type="button" onClick={() => test(settings.titleGenerationProvider, settings.titleGenerationModel)}>Test titles</button>
      </div>
      <h3>Context summaries</h3>
      <div class="settings-grid">
        {providerSelect("Summary provider", settings.summarizationProvider, (id) => change({ summarizationProvider: id }))}
        <label>
          Summary model
          <input aria-label="Summary model" placeholder="the provider's default" value={settings.summarizationModel ?? ""} onInput={(e) => change({ summarizationModel: optional((e.target as HTMLInputElement).value) })} />
        </label>
        <button type="button" onClick={() => test(settings.summarizationProvider, settings.summarizationModel)}>Test summaries</button>
      </div>
      {verdict && <p class="note" role="status" data-testid="settings-verdict">{verdict}</p>}
      <div class="actions">
        <button type="submit">Save</button>
        {saved && <span class="note" role="status">Saved.</span>}
      </div>
    </form>
  );
}

export function Skills({ client, profile, attempt }: { client: SettingsClient; profile: Profile | null; attempt: Attempt }) {
  const [skills, setSkills] = useState<SkillInfo[] | null>(null);
  const [active, setActive] = useState<{ name: string; text: unknown } | null>(null);
  const path = profile?.path ?? "";
  const load = useCallback(() => attempt(async () => setSkills(await client.skills(path))), [attempt, client, path]);
  useEffect(() => {
    load();
  }, [load]);
  return (
    <section class="settings-page" data-testid="skills">
      <h2>Skills <span class="note">{path ? `of ${path} and your home folder` : "of your home folder"}</span></h2>
      <div class="actions">
        <button onClick={() => attempt(async () => {
          await client.reloadSkills(path);
          await load();
        })}>Reload</button>
      </div>
      {skills && skills.length === 0 && <p class="empty">No skills found. A skill is a folder with a SKILL.md file in .agents/skills of the workspace or of your home folder.</p>}
      <ul class="cards">
        {skills?.map((skill) => (
          <li key={skill.name} class="card">
            <div class="card-head">
              <span class="role">{skill.name}</span>
              <span class="note">{skill.source}</span>
            </div>
            <p class="preview">{skill.description}</p>
            <div class="actions">
              <button onClick={() => attempt(async () => setActive({ name: skill.name, text: await client.activateSkill(skill.name, path) }))}>Activate</button>
            </div>
            {active?.name === skill.name && <JsonView title="Instructions" value={active.text} open />}
          </li>
        ))}
      </ul>
    </section>
  );
}
