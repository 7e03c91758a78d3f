import { useEffect, useState } from "preact/hooks";
import { failureText, type Transport } from "./transport";

export function App({ transport }: { transport: Transport }) {
  const [version, setVersion] = useState<string>("");
  const [error, setError] = useState<string>("");
  useEffect(() => {
    transport.invoke<string>("app_version").then(setVersion, (failure) => setError(failureText(failure)));
  }, [transport]);
  return (
    <main class="app">
      <header class="app-header">Morvane {version}</header>
      {error && <p class="error" role="alert">{error}</p>}
    </main>
  );
}
