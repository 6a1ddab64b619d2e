import { Check, Search } from "lucide-react";
import { useRef, useState, type KeyboardEvent } from "react";
import { Skeleton } from "@/components/ui/skeleton";
import { foldSearch } from "@/lib/format";
import { mergeClasses } from "@/lib/utils";
import { RANDOM_PROVINCE, useProvinces } from "./useProvinces";

export interface ProvinceEntry {
  id: number | null;
  name: string;
}

/** "Ngẫu nhiên" first, then the provinces; with a query only the names that contain it, folded. */
export function provinceEntries(provinces: readonly ProvinceEntry[], query: string): ProvinceEntry[] {
  const all = [{ id: null, name: RANDOM_PROVINCE }, ...provinces];
  const wanted = foldSearch(query.trim());
  return wanted === "" ? all : all.filter((entry) => foldSearch(entry.name).includes(wanted));
}

export interface ProvincePickerProps {
  value: number | null;
  onChange: (provinceId: number | null) => void;
}

export function ProvincePicker({ value, onChange }: ProvincePickerProps) {
  const provinces = useProvinces();
  const [query, setQuery] = useState("");
  const list = useRef<HTMLDivElement>(null);
  const entries = provinces ? provinceEntries(provinces, query) : [];
  const focusable = entries.some((entry) => entry.id === value) ? value : (entries[0]?.id ?? null);

  const options = () => [...(list.current?.querySelectorAll<HTMLButtonElement>('[role="option"]') ?? [])];
  const move = (event: KeyboardEvent, from: number) => {
    const all = options();
    const to = event.key === "ArrowDown" ? from + 1 : event.key === "ArrowUp" ? from - 1 : null;
    if (to === null) return;
    event.preventDefault();
    all[Math.max(0, Math.min(all.length - 1, to))]?.focus();
  };

  return (
    <div className="flex flex-col gap-2">
      <div className="relative">
        <Search aria-hidden="true" className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-subtle" />
        <input
          autoFocus
          value={query}
          placeholder="Tìm tỉnh"
          aria-label="Tìm tỉnh"
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && entries.length > 0) {
              event.preventDefault();
              onChange(entries[0].id);
            } else if (event.key === "ArrowDown") {
              event.preventDefault();
              options()[0]?.focus();
            }
          }}
          className="h-9 w-full rounded-md border border-input bg-raised pr-3 pl-8 text-body placeholder:text-subtle focus:border-primary focus:bg-card focus:outline-none"
        />
      </div>
      <div ref={list} role="listbox" aria-label="Tỉnh" className="max-h-60 overflow-y-auto">
        {!provinces ? (
          <div className="flex flex-col gap-1.5 p-1">
            {[0, 1, 2, 3].map((bar) => (
              <Skeleton key={bar} className="h-6" />
            ))}
          </div>
        ) : entries.length === 0 ? (
          <p className="px-2 py-3 text-center text-small text-muted-foreground">Không có tỉnh khớp.</p>
        ) : (
          entries.map((entry, index) => {
            const chosen = entry.id === value;
            return (
              <button
                key={entry.id ?? "random"}
                type="button"
                role="option"
                aria-selected={chosen}
                tabIndex={entry.id === focusable ? 0 : -1}
                onClick={() => onChange(entry.id)}
                onKeyDown={(event) => move(event, index)}
                className={mergeClasses(
                  "flex h-8 w-full items-center justify-between gap-2 rounded-sm px-2 text-left text-body transition-colors hover:bg-hover focus-visible:bg-hover",
                  chosen && "font-medium text-accent-foreground",
                )}
              >
                <span className="truncate">{entry.name}</span>
                {chosen && <Check aria-hidden="true" className="size-4 shrink-0" />}
              </button>
            );
          })
        )}
      </div>
    </div>
  );
}
