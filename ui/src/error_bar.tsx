// The failure that a setting mends; the bar then offers to open that setting.
export const EMAIL_REQUIRED = "Email required in settings";

// The bar that shows the core's own failure text until it is dismissed.
export function ErrorBar({ error, onDismiss, onOpenEmailSetting }: { error: string; onDismiss(): void; onOpenEmailSetting?(): void }) {
  if (!error) return null;
  return (
    <div class="error banner" role="alert">
      <span>{error}</span>
      {error === EMAIL_REQUIRED && onOpenEmailSetting && (
        <button onClick={() => { onOpenEmailSetting(); onDismiss(); }}>Set the e-mail</button>
      )}
      <button aria-label="Dismiss" onClick={onDismiss}>×</button>
    </div>
  );
}
