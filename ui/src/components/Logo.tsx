// Inline, so that it is there in the first frame that shows it.
import logoUrl from "@/assets/logo-qm.png?inline";
import { mergeClasses } from "@/lib/utils";

export function Logo({ size = 32, className }: { size?: number; className?: string }) {
  return (
    <img
      src={logoUrl}
      width={size}
      height={size}
      alt="Quillmark"
      draggable={false}
      className={mergeClasses("shrink-0 select-none drop-shadow-[0_3px_8px_var(--glow)]", className)}
    />
  );
}
