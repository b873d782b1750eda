/** A row's action, named with the row's address for screen readers. */
export function RowButton(p: { label: string; danger?: boolean; onClick: () => void; children: string }) {
  return (
    <button type="button" class={`btn ${p.danger ? 'danger' : 'secondary'}`} aria-label={p.label} title={p.label} onClick={p.onClick}>
      {p.children}
    </button>
  );
}
