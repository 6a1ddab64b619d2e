export function FormError({ text }: { text?: string | null }) {
  if (!text) return null;
  return (
    <p
      role="alert"
      className="animate-fade-in rounded-md border border-destructive/25 bg-destructive/10 px-3 py-2 text-body text-destructive"
    >
      {text}
    </p>
  );
}
