import { ChevronDown } from "lucide-react";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import { Tooltip } from "@/components/ui/tooltip";
import { mergeClasses } from "@/lib/utils";
import { ProvincePicker } from "./ProvincePicker";
import { provinceName, useProvinces } from "./useProvinces";

export interface ProvinceButtonProps {
  value: number | null;
  onChange: (provinceId: number | null) => void;
  disabled?: boolean;
  size?: "default" | "lg";
  className?: string;
}

/** The province for a key's new IPs, chosen in a searchable popover. */
export function ProvinceButton({ value, onChange, disabled = false, size = "lg", className }: ProvinceButtonProps) {
  const provinces = useProvinces();
  const [open, setOpen] = useState(false);
  const name = provinceName(provinces, value);

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <Tooltip content="Tỉnh cho IP mới">
        <PopoverTrigger asChild>
          <Button
            variant="outline"
            size={size}
            disabled={disabled}
            aria-label={`Tỉnh: ${name}`}
            className={mergeClasses("max-w-[200px] justify-start gap-1.5 px-3", className)}
          >
            <span className="text-muted-foreground">Tỉnh:</span>
            <span className={mergeClasses("min-w-0 truncate", value !== null && "text-accent-foreground")}>{name}</span>
            <ChevronDown aria-hidden="true" className="ml-auto size-3.5 opacity-70" />
          </Button>
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent align="start" className="w-64 p-2">
        <ProvincePicker
          value={value}
          onChange={(provinceId) => {
            onChange(provinceId);
            setOpen(false);
          }}
        />
      </PopoverContent>
    </Popover>
  );
}
