import { ArrowDown, ArrowUp, ChevronsUpDown } from "lucide-react";
import type { Sort, SortColumn } from "./keysModel";
import { mergeClasses } from "@/lib/utils";

export interface SortHeaderProps {
  column: SortColumn;
  label: string;
  sort: Sort | null;
  onSort: (column: SortColumn) => void;
  className?: string;
}

export function SortHeader({ column, label, sort, onSort, className }: SortHeaderProps) {
  const direction = sort?.column === column ? sort.direction : 0;
  const Icon = direction === 1 ? ArrowUp : direction === -1 ? ArrowDown : ChevronsUpDown;
  return (
    <div
      role="columnheader"
      aria-sort={direction === 1 ? "ascending" : direction === -1 ? "descending" : "none"}
      className={mergeClasses("flex min-w-0", className)}
    >
      <button
        type="button"
        onClick={() => onSort(column)}
        className={mergeClasses(
          "-mx-1 inline-flex items-center gap-1 rounded-sm px-1 transition-colors hover:text-foreground",
          direction !== 0 && "text-foreground",
        )}
      >
        {label}
        <Icon aria-hidden="true" className={mergeClasses("size-3", direction === 0 && "opacity-50")} />
      </button>
    </div>
  );
}
