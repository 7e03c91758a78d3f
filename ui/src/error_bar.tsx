// The bar that shows the core's own failure text until it is dismissed.
export function ErrorBar({ error, onDismiss }: { error: string; onDismiss(): void }) {
  if (!error) return null;
  return (
    <div class="error banner" role="alert">
      <span>{error}</span>
      <button aria-label="Dismiss" onClick={onDismiss}>×</button>
    </div>
  );
}
