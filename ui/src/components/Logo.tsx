import { logoClasses, logoGlowClasses, logoUrl } from "@/frame/loadingView";
import { mergeClasses } from "@/lib/utils";

export function Logo({ size = 32, className }: { size?: number; className?: string }) {
  return (
    <img
      src={logoUrl}
      width={size}
      height={size}
      alt="Quillmark"
      draggable={false}
      className={mergeClasses(logoClasses, logoGlowClasses, className)}
    />
  );
}
