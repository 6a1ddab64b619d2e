import { memo, useMemo, useState } from "react";
import { PulseDot } from "@/components/PulseDot";
import { Badge } from "@/components/ui/badge";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { useNow } from "@/lib/actions";
import { formatTimeLeft, isKeyExpired } from "@/lib/format";
import { keyDisplayName } from "@/lib/keys";
import { keyTypeShortLabel } from "@/lib/keyTypes";
import type { KeyStatus, KeyView } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";

// Remaining times in a list move slowly; a coarse clock keeps a long list from re-rendering.
const CHOOSER_TICK_MS = 30_000;

export interface KeyChooserProps {
  keys: readonly KeyView[];
  selectedId: number | null;
  onChange: (keyId: number) => void;
  statuses: Readonly<Record<number, KeyStatus>>;
}

interface EntryProps {
  keyView: KeyView;
  connected: boolean;
  now: number;
  compact?: boolean;
}

const ChooserEntry = memo(function ChooserEntry({ keyView, connected, now, compact = false }: EntryProps) {
  const expired = isKeyExpired(keyView, now);
  return (
    <span className={mergeClasses("flex min-w-0 items-center gap-2", expired && !compact && "opacity-55")}>
      <PulseDot on={connected} />
      <span className="min-w-0 truncate font-medium">{keyDisplayName(keyView)}</span>
      <Badge variant={keyView.keyType === "VIP" ? "accent" : "default"}>
        {keyTypeShortLabel[keyView.keyType]}
      </Badge>
      <span className={mergeClasses("tabular shrink-0 text-small", expired ? "text-destructive" : "text-muted-foreground")}>
        {expired ? "Hết hạn" : `còn ${formatTimeLeft(keyView.expiredAt, now)}`}
      </span>
    </span>
  );
});

/**
 * The toolbar's choice of the key the home screen acts on. The list holds every key only
 * while open: each entry follows the select's state, and hundreds of them would re-render
 * with every change of it.
 */
export const KeyChooser = memo(function KeyChooser({ keys, selectedId, onChange, statuses }: KeyChooserProps) {
  const now = useNow(CHOOSER_TICK_MS);
  const [open, setOpen] = useState(false);
  const selected = keys.find((key) => key.id === selectedId) ?? null;
  const connectedIds = keys.filter((key) => statuses[key.id]?.connected).map((key) => key.id).join(",");
  const items = useMemo(() => {
    const running = new Set(connectedIds ? connectedIds.split(",").map(Number) : []);
    return (open ? keys : keys.filter((key) => key.id === selectedId)).map((key) => (
      <SelectItem key={key.id} value={String(key.id)} className="pr-8">
        <ChooserEntry keyView={key} connected={running.has(key.id)} now={now} />
      </SelectItem>
    ));
  }, [keys, connectedIds, now, open, selectedId]);

  return (
    <Select
      open={open}
      onOpenChange={setOpen}
      value={selected ? String(selected.id) : ""}
      onValueChange={(value) => onChange(Number(value))}
    >
      <SelectTrigger aria-label="Chọn key" className="h-9 w-auto max-w-[460px] min-w-[260px]">
        <SelectValue placeholder="Chọn key">
          {selected && (
            <ChooserEntry keyView={selected} connected={statuses[selected.id]?.connected === true} now={now} compact />
          )}
        </SelectValue>
      </SelectTrigger>
      <SelectContent align="start" className="w-[380px]">
        {items}
      </SelectContent>
    </Select>
  );
});
