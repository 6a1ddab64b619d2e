import { Eye, EyeOff } from "lucide-react";
import type { ComponentProps } from "react";
import { Input } from "@/components/ui/input";
import { mergeClasses } from "@/lib/utils";

export interface PasswordFieldProps extends Omit<ComponentProps<"input">, "type"> {
  shown: boolean;
  onShownChange: (shown: boolean) => void;
}

/** A password field with a button at its right end that shows or hides the text. */
export function PasswordField({ shown, onShownChange, className, ...props }: PasswordFieldProps) {
  return (
    <div className="relative">
      <Input type={shown ? "text" : "password"} className={mergeClasses("pr-10", className)} {...props} />
      <button
        type="button"
        aria-label={shown ? "Ẩn mật khẩu" : "Hiện mật khẩu"}
        onClick={() => onShownChange(!shown)}
        className="absolute top-1/2 right-1.5 flex size-7 -translate-y-1/2 items-center justify-center rounded-sm text-muted-foreground transition-colors duration-150 hover:bg-hover hover:text-foreground active:-translate-y-1/2 [&_svg]:size-4"
      >
        {shown ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
      </button>
    </div>
  );
}
