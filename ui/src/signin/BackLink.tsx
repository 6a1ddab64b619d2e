import { ArrowLeft } from "lucide-react";

export function BackLink({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="mb-6 inline-flex items-center gap-1.5 rounded-sm text-body text-muted-foreground transition-colors duration-150 hover:text-foreground [&_svg]:size-4"
    >
      <ArrowLeft aria-hidden="true" />
      Quay lại
    </button>
  );
}
