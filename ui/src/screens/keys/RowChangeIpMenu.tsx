import { RefreshCw } from "lucide-react";
import { useState } from "react";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import { Tooltip } from "@/components/ui/tooltip";
import { ChangeIpButton } from "@/keyActions/ChangeIpButton";
import { ProvincePicker } from "@/keyActions/ProvincePicker";
import { useIpProvince } from "@/keyActions/useIpProvince";
import { useNow } from "@/lib/actions";
import { formatCountdown, secondsUntil } from "@/lib/format";
import type { KeyStatus } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";

export interface RowChangeIpMenuProps {
  keyId: number;
  name: string;
  status: KeyStatus | undefined;
}

export function RowChangeIpMenu({ keyId, name, status }: RowChangeIpMenuProps) {
  const [open, setOpen] = useState(false);
  const [province, setProvince] = useIpProvince(keyId);
  const now = useNow(1000);
  const changing = status?.changing === true;
  const left = secondsUntil(status?.canChangeAt, now);
  const hint = changing ? "Đang đổi…" : left > 0 ? `Đổi IP · ${formatCountdown(left)}` : "Đổi IP";

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <Tooltip content={hint}>
        <PopoverTrigger
          aria-label={`Đổi IP ${name}`}
          className="inline-flex size-7 items-center justify-center rounded-sm text-muted-foreground transition-colors hover:bg-hover hover:text-foreground"
        >
          <RefreshCw aria-hidden="true" className={mergeClasses("size-4", changing && "animate-spin")} />
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent align="end" className="w-64 p-3">
        <div className="mb-2 truncate text-body font-semibold">Đổi IP · {name}</div>
        <ProvincePicker value={province} onChange={setProvince} />
        <ChangeIpButton
          keyId={keyId}
          status={status}
          provinceId={province}
          className="mt-2 w-full"
          onDone={() => setOpen(false)}
        />
      </PopoverContent>
    </Popover>
  );
}
