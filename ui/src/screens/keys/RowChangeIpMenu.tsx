import { RefreshCw } from "lucide-react";
import { memo, useState, type ComponentProps } from "react";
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

/** Whether the row's icon turns: a change under way, not one left waiting for the key's address. */
export function rowChangeTurns(status: Pick<KeyStatus, "changing" | "upstreamUnknown"> | undefined): boolean {
  return status?.changing === true && !status.upstreamUnknown;
}

/** The hint ticks only while it is shown. */
const Hint = memo(function Hint({ status }: { status: KeyStatus | undefined }) {
  const now = useNow(1000);
  const left = secondsUntil(status?.canChangeAt, now);
  if (status?.changing) return <>{status.upstreamUnknown ? "Chờ địa chỉ…" : "Đang đổi…"}</>;
  return <>{left > 0 ? `Đổi IP · ${formatCountdown(left)}` : "Đổi IP"}</>;
});

/** What the popover holds; the province memory is read only while it is open. */
function ChangeIpPanel({ keyId, name, status, onDone }: RowChangeIpMenuProps & { onDone: () => void }) {
  const [province, setProvince] = useIpProvince(keyId);
  return (
    <>
      <div className="mb-2 truncate text-body font-semibold">Đổi IP · {name}</div>
      <ProvincePicker value={province} onChange={setProvince} />
      <ChangeIpButton keyId={keyId} status={status} provinceId={province} className="mt-2 w-full" onDone={onDone} />
    </>
  );
}

const triggerClasses =
  "inline-flex size-7 items-center justify-center rounded-sm text-muted-foreground transition-colors hover:bg-hover hover:text-foreground";

/** The button alone, as a row shows it before its menus are mounted. */
export function RowChangeIpTrigger({
  name,
  turning,
  ...props
}: { name: string; turning: boolean } & ComponentProps<"button">) {
  return (
    <Tooltip content="Đổi IP">
      <button type="button" aria-label={`Đổi IP ${name}`} className={triggerClasses} {...props}>
        <RefreshCw aria-hidden="true" className={mergeClasses("size-4", turning && "animate-spin")} />
      </button>
    </Tooltip>
  );
}

export function RowChangeIpMenu({
  keyId,
  name,
  status,
  defaultOpen = false,
}: RowChangeIpMenuProps & { defaultOpen?: boolean }) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <Tooltip content={<Hint status={status} />}>
        <PopoverTrigger aria-label={`Đổi IP ${name}`} data-row-menu="ip" className={triggerClasses}>
          <RefreshCw aria-hidden="true" className={mergeClasses("size-4", rowChangeTurns(status) && "animate-spin")} />
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent align="end" className="w-64 p-3">
        <ChangeIpPanel keyId={keyId} name={name} status={status} onDone={() => setOpen(false)} />
      </PopoverContent>
    </Popover>
  );
}
