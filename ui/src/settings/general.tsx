// The General page: how the window looks (theme, text size), desktop notifications, keeping the machine awake
// while an answer streams, and the e-mail and currency of the account.

import { useEffect, useState } from "preact/hooks";
import { keepAwake, textSize, theme, TEXT_SIZES, THEMES } from "../app_services/appearance";
import type { SettingsClient } from "../clients/settings";
import { useStore } from "../store";
import type { Attempt } from "./answer_settings";

// The currencies a cost can be shown in; a stored code outside the list is kept and offered too.
export const CURRENCIES: readonly [string, string][] = [
  ["USD", "US dollar"],
  ["EUR", "Euro"],
  ["GBP", "Pound sterling"],
  ["JPY", "Japanese yen"],
  ["CNY", "Chinese yuan"],
  ["INR", "Indian rupee"],
  ["CAD", "Canadian dollar"],
  ["AUD", "Australian dollar"],
  ["CHF", "Swiss franc"],
  ["SEK", "Swedish krona"],
  ["NOK", "Norwegian krone"],
  ["DKK", "Danish krone"],
  ["PLN", "Polish złoty"],
  ["BRL", "Brazilian real"],
  ["KRW", "South Korean won"],
];

const THEME_NAMES: Record<string, string> = { dark: "Dark", light: "Light", parchment: "Parchment", system: "As the system" };

export function GeneralSettings({ client, attempt }: { client: SettingsClient; attempt: Attempt }) {
  const chosenTheme = useStore(theme);
  const chosenSize = useStore(textSize);
  const awake = useStore(keepAwake);
  const [email, setEmail] = useState<string | null>(null);
  const [currency, setCurrency] = useState("USD");
  const [notify, setNotify] = useState(false);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    attempt(async () => {
      const [stored, preferences] = await Promise.all([client.get("user_email"), client.preferences()]);
      setEmail(typeof stored === "string" ? stored : "");
      setCurrency(typeof preferences.preferred_currency === "string" ? preferences.preferred_currency : "USD");
      setNotify(preferences.desktop_notifications === true);
    });
  }, [attempt, client]);
  // Every choice of the page applies as it is made, as the theme does; the e-mail once the field is left.
  const store = async (key: string, value: unknown) => {
    setSaved(false);
    const done = await attempt(async () => {
      await client.set(key, value);
      return true;
    });
    if (done) setSaved(true);
  };
  const saveEmail = () => {
    if (email?.trim() && !/^[^\s@]+@[^\s@]+$/.test(email.trim())) return void attempt(() => Promise.reject("That is not an e-mail address."));
    void store("user_email", email?.trim() || null);
  };
  const currencies = CURRENCIES.some(([code]) => code === currency) ? CURRENCIES : [[currency, currency] as [string, string], ...CURRENCIES];
  return (
    <div class="settings-page" data-testid="general-settings">
      <h2>Appearance</h2>
      <div class="settings-grid">
        <label>
          Theme
          <select aria-label="Theme" value={chosenTheme} onChange={(e) => theme.set((e.target as HTMLSelectElement).value)}>
            {THEMES.map((name) => <option key={name} value={name}>{THEME_NAMES[name]}</option>)}
          </select>
        </label>
        <label>
          Text size
          <select aria-label="Text size" value={chosenSize} onChange={(e) => textSize.set((e.target as HTMLSelectElement).value)}>
            {TEXT_SIZES.map(([id, name]) => <option key={id} value={id}>{name}</option>)}
          </select>
        </label>
        <label class="inline">
          <input type="checkbox" checked={awake} onChange={(e) => keepAwake.set((e.target as HTMLInputElement).checked)} />
          Keep the machine awake while an answer streams
        </label>
      </div>
      {email !== null && (
        <form noValidate onSubmit={(e) => { e.preventDefault(); saveEmail(); }}>
          <h2>Account</h2>
          <div class="settings-grid">
            <label>
              E-mail
              <input type="email" aria-label="E-mail" autocomplete="email" value={email}
                onInput={(e) => setEmail((e.target as HTMLInputElement).value)} onChange={saveEmail} />
            </label>
            <label>
              Currency for costs
              <select aria-label="Currency" value={currency} onChange={(e) => {
                const value = (e.target as HTMLSelectElement).value;
                setCurrency(value);
                void store("preferred_currency", value);
              }}>
                {currencies.map(([code, name]) => <option key={code} value={code}>{code} — {name}</option>)}
              </select>
            </label>
            <label class="inline">
              <input type="checkbox" checked={notify} onChange={(e) => {
                const value = (e.target as HTMLInputElement).checked;
                setNotify(value);
                void store("desktop_notifications", value);
              }} /> Desktop notifications
            </label>
          </div>
          {saved && <p class="note" role="status">Saved.</p>}
        </form>
      )}
    </div>
  );
}
