/** The form's error line; its place is kept while empty, so that the form does not jump when it appears. */
export function FormError({ text }: { text?: string | null }) {
  return (
    <div className="min-h-[38px]">
      {text && (
        <p
          role="alert"
          className="animate-fade-in rounded-md border border-destructive/25 bg-destructive/10 px-3 py-2 text-body text-destructive"
        >
          {text}
        </p>
      )}
    </div>
  );
}
