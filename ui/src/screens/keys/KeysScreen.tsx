import { Copy, FileDown, Plug, PowerOff, RefreshCw, Search, ShoppingBag, X } from "lucide-react";
import { memo, useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { EmptyState } from "@/components/EmptyState";
import { ErrorState } from "@/components/ErrorState";
import { ScreenFrame } from "@/components/ScreenFrame";
import { TabStrip } from "@/components/TabStrip";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Skeleton } from "@/components/ui/skeleton";
import { Tooltip } from "@/components/ui/tooltip";
import { RenewDialog } from "@/keyActions/RenewDialog";
import { TestProxyDialog } from "@/keyActions/TestProxyDialog";
import { useRowPortToggle } from "@/keyActions/useRowPortToggle";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import { isKeyExpired } from "@/lib/format";
import { readKeysView, writeKeysView } from "@/lib/storage";
import type { ExportResult, KeyView } from "@/lib/types";
import { useFavorites } from "@/lib/useFavorites";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";
import { BulkActionButton } from "./BulkActionButton";
import { BulkChangeIpMenu } from "./BulkChangeIpMenu";
import { KeyRow, tableColumns, type RowDialog } from "./KeyRow";
import {
  effectiveSelection,
  hasNarrowingFilter,
  isKeysTab,
  keysTabs,
  nextSort,
  noFilters,
  provinceChoices,
  tabCounts,
  visibleKeys,
  type KeysTab,
  type Sort,
  type SortColumn,
} from "./keysModel";
import { NoteDialog } from "./NoteDialog";
import { PortPlanDialog } from "./PortPlanDialog";
import { SortHeader } from "./SortHeader";
import { useBoundaryNow } from "./useBoundaryNow";
import { useVisibleRange } from "./useVisibleRange";

const HEADER_HEIGHT = 36;
const ROW_HEIGHT = 44;

type BulkBusy = "copy" | "export" | "stop" | null;

const typeChoices = [
  { value: "all", label: "Mọi loại" },
  { value: "NORMAL", label: "Thường" },
  { value: "VIP", label: "VIP" },
  { value: "VIP_1H", label: "VIP 1 Giờ" },
];

export function KeysScreen() {
  const { keys, keysLoaded, keysError, statuses, refreshKeys, navigate, params, selectKey } = useStore();
  const { favorites, toggle: toggleFavorite } = useFavorites();
  const now = useBoundaryNow(keys);

  const [tab, setTab] = useState<KeysTab>(() => (isKeysTab(params.keysFilter) ? params.keysFilter : readKeysView()));
  const [type, setType] = useState(noFilters.type);
  const [province, setProvince] = useState(noFilters.province);
  const [search, setSearch] = useState(noFilters.search);
  const [sort, setSort] = useState<Sort | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<number>>(() => new Set());
  const [bulkBusy, setBulkBusy] = useState<BulkBusy>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [renewKey, setRenewKey] = useState<KeyView | null>(null);
  const [noteKey, setNoteKey] = useState<KeyView | null>(null);
  const [testKeyId, setTestKeyId] = useState<number | null>(null);
  const [planOpen, setPlanOpen] = useState(false);

  const filters = useMemo(() => ({ tab, type, province, search }), [tab, type, province, search]);
  const visible = useMemo(
    () => visibleKeys(keys, statuses, filters, sort, favorites, now),
    [keys, statuses, filters, sort, favorites, now],
  );
  const counts = useMemo(() => tabCounts(keys, statuses, favorites, now), [keys, statuses, favorites, now]);
  const provinces = useMemo(() => provinceChoices(keys, statuses), [keys, statuses]);
  const provinceItems = useMemo(
    () => [{ value: "all", label: "Mọi tỉnh" }, ...provinces.map((name) => ({ value: name, label: name }))],
    [provinces],
  );
  const tabItems = useMemo(
    () => keysTabs.map((item) => ({ ...item, count: keysLoaded ? counts[item.value] : null })),
    [counts, keysLoaded],
  );
  const chosen = useMemo(() => effectiveSelection(visible, selected), [visible, selected]);
  const anyConnected = keys.some((key) => statuses[key.id]?.connected);
  const chosenConnected = chosen.filter((key) => statuses[key.id]?.connected);

  const changeTab = (next: KeysTab) => {
    setTab(next);
    if (next === "all" || next === "active") writeKeysView(next);
    setSelected(new Set());
  };

  const reload = async () => {
    setRefreshing(true);
    try {
      await refreshKeys(true);
    } finally {
      setRefreshing(false);
    }
  };

  // Row callbacks stay the same across renders, so rows that did not change skip rendering.
  const onSelect = useCallback((keyId: number, on: boolean) => {
    setSelected((prev) => {
      const next = new Set(prev);
      if (on) next.add(keyId);
      else next.delete(keyId);
      return next;
    });
  }, []);

  const onOpenKey = useCallback(
    (keyId: number) => {
      selectKey(keyId);
      navigate("home");
    },
    [selectKey, navigate],
  );

  const { busy: busyRows, toggle: onToggle } = useRowPortToggle();

  // The row control a dialog came from, for focus to go back to.
  const dialogFrom = useRef<HTMLElement | null>(null);
  const onDialog = useCallback((dialog: RowDialog, key: KeyView, from: HTMLElement | null) => {
    dialogFrom.current = from;
    if (dialog === "renew") setRenewKey(key);
    else if (dialog === "note") setNoteKey(key);
    else setTestKeyId(key.id);
  }, []);

  const bulk = async (kind: Exclude<BulkBusy, null>, action: () => Promise<void>) => {
    setBulkBusy(kind);
    try {
      await action();
    } catch (error) {
      showError(error);
    } finally {
      setBulkBusy((current) => (current === kind ? null : current));
    }
  };
  const ids = () => chosen.map((key) => key.id);

  const copyPorts = () =>
    bulk("copy", async () => {
      const result = await callCommand<ExportResult>("copy_ports", { keyIds: ids() });
      toast.success(`Đã copy ${result.count} cổng`, {
        description: result.missing > 0 ? `Bỏ qua ${result.missing} key chưa bật cổng.` : undefined,
      });
    });

  const exportPorts = () =>
    bulk("export", async () => {
      const result = await callCommand<ExportResult>("export_ports", { keyIds: ids() });
      if (!result.path) return;
      toast.success(`Đã lưu ${result.count} cổng`, {
        description: result.missing > 0 ? `${result.path} · bỏ qua ${result.missing} key chưa bật cổng` : result.path,
      });
    });

  const stopPorts = () =>
    bulk("stop", async () => {
      let closed = 0;
      for (const key of chosenConnected) {
        await callCommand("disconnect_key", { keyId: key.id });
        closed += 1;
      }
      toast.success(`Đã tắt ${closed} cổng`);
    });

  const copyAll = async () => {
    try {
      await callCommand("copy_text", { kind: "allPorts", keyId: null });
      toast.success("Đã copy");
    } catch (error) {
      showError(error);
    }
  };

  const table = useRef<HTMLDivElement>(null);
  const range = useVisibleRange(table, visible.length, HEADER_HEIGHT, ROW_HEIGHT);

  const allChosen = visible.length > 0 && chosen.length === visible.length;
  const headerChecked = allChosen ? true : chosen.length > 0 ? "mixed" : false;
  const sortBy = useCallback((column: SortColumn) => setSort((current) => nextSort(current, column)), []);

  const footer =
    chosen.length > 0 ? (
      <div role="toolbar" aria-label="Thao tác với key đã chọn" className="flex items-center gap-1">
        <span className="tabular mr-1 text-body font-medium whitespace-nowrap">Đã chọn {chosen.length}</span>
        <Tooltip content="Bỏ chọn">
          <Button variant="ghost" size="icon-sm" aria-label="Bỏ chọn" onClick={() => setSelected(new Set())}>
            <X />
          </Button>
        </Tooltip>
        <span aria-hidden="true" className="mx-1 h-5 w-px bg-border" />
        <BulkChangeIpMenu selected={chosen} />
        <BulkActionButton
          icon={Copy}
          label="Copy"
          loading={bulkBusy === "copy"}
          disabled={chosenConnected.length === 0}
          onClick={() => void copyPorts()}
        />
        <BulkActionButton
          icon={FileDown}
          label="Xuất .txt"
          loading={bulkBusy === "export"}
          disabled={chosenConnected.length === 0}
          onClick={() => void exportPorts()}
        />
        <BulkActionButton
          icon={PowerOff}
          label="Tắt cổng"
          loading={bulkBusy === "stop"}
          disabled={chosenConnected.length === 0}
          onClick={() => void stopPorts()}
        />
        <Button size="sm" className="ml-1" onClick={() => setPlanOpen(true)}>
          <Plug aria-hidden="true" />
          Bật cổng
        </Button>
      </div>
    ) : (
      <Button variant="outline" size="sm" disabled={!anyConnected} onClick={() => void copyAll()}>
        <Copy aria-hidden="true" />
        Copy tất cả
      </Button>
    );

  return (
    <>
      <ScreenFrame
        bodyClassName=""
        pillClassName={chosen.length > 0 ? "max-[1100px]:hidden" : undefined}
        tabs={
          <TabStrip
            aria-label="Lọc key"
            value={tab}
            onChange={changeTab}
            items={tabItems}
            right={
              <Tooltip content="Tải lại">
                <Button variant="ghost" size="icon-sm" aria-label="Tải lại" onClick={() => void reload()}>
                  <RefreshCw className={mergeClasses(refreshing && "animate-spin")} />
                </Button>
              </Tooltip>
            }
          />
        }
        toolbar={
          <>
            <FilterSelect label="Loại key" value={type} onChange={setType} choices={typeChoices} className="w-[124px]" />
            <FilterSelect label="Tỉnh" value={province} onChange={setProvince} choices={provinceItems} className="w-[148px]" />
            <div className="relative w-full max-w-[280px]">
              <Search
                aria-hidden="true"
                className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-subtle"
              />
              <input
                value={search}
                onChange={(event) => setSearch(event.target.value)}
                placeholder="Tìm key, IP, cổng"
                aria-label="Tìm key"
                className="h-8 w-full rounded-md border border-input bg-raised pr-8 pl-8 text-body placeholder:text-subtle transition-colors hover:border-border-strong focus:border-primary focus:bg-card focus:outline-none"
              />
              {search !== "" && (
                <button
                  type="button"
                  aria-label="Xóa tìm kiếm"
                  onClick={() => setSearch("")}
                  className="absolute top-1/2 right-1.5 inline-flex size-6 -translate-y-1/2 items-center justify-center rounded-sm text-subtle hover:bg-hover hover:text-foreground"
                >
                  <X aria-hidden="true" className="size-3.5" />
                </button>
              )}
            </div>
            <Button size="sm" variant="outline" className="ml-auto" onClick={() => navigate("buy")}>
              <ShoppingBag aria-hidden="true" />
              Mua key
            </Button>
          </>
        }
        footer={footer}
      >
        <div
          ref={table}
          role="table"
          aria-label="Danh sách key"
          aria-rowcount={keysLoaded ? visible.length + 1 : undefined}
          className="min-w-[760px]"
        >
          <div
            role="row"
            aria-rowindex={1}
            className={mergeClasses(
              tableColumns,
              "sticky top-0 z-10 h-9 border-b border-border bg-table-head text-small font-medium text-muted-foreground",
            )}
          >
            <div role="columnheader" className="flex">
              <Checkbox
                checked={headerChecked}
                disabled={!keysLoaded || visible.length === 0}
                aria-label={allChosen ? "Bỏ chọn tất cả" : "Chọn tất cả"}
                onChange={(on) => setSelected(on ? new Set(visible.map((key) => key.id)) : new Set())}
              />
            </div>
            <div role="columnheader">
              <span className="sr-only">Yêu thích</span>
            </div>
            <SortHeaders sort={sort} onSort={sortBy} />
            <div role="columnheader" className="text-right">
              Kết nối
            </div>
          </div>
          <TableBody
            loaded={keysLoaded}
            error={keysError && keys.length === 0 ? keysError : null}
            empty={keys.length === 0}
            visible={visible}
            range={range}
            emptyLine={
              hasNarrowingFilter(filters)
                ? "Không có key khớp bộ lọc."
                : tab === "favorite"
                  ? "Bấm ☆ để thêm key yêu thích."
                  : tab === "active"
                    ? "Không có key còn hạn."
                    : "Không có key nào."
            }
            onRetry={() => void reload()}
            onBuy={() => navigate("buy")}
            row={(key, index) => (
              <KeyRow
                key={key.id}
                index={index}
                keyView={key}
                status={statuses[key.id]}
                expired={isKeyExpired(key, now)}
                selected={selected.has(key.id)}
                favorite={favorites.has(key.id)}
                busy={busyRows.has(key.id)}
                onSelect={onSelect}
                onFavorite={toggleFavorite}
                onOpenKey={onOpenKey}
                onToggle={onToggle}
                onDialog={onDialog}
              />
            )}
          />
        </div>
      </ScreenFrame>
      <RenewDialog
        keyView={renewKey}
        open={renewKey !== null}
        onOpenChange={(open) => !open && setRenewKey(null)}
        returnFocusTo={dialogFrom}
      />
      <PortPlanDialog keyIds={chosen.map((key) => key.id)} open={planOpen} onOpenChange={setPlanOpen} />
      <NoteDialog keyView={noteKey} onClose={() => setNoteKey(null)} returnFocusTo={dialogFrom} />
      {testKeyId !== null && (
        <TestProxyDialog
          keyId={testKeyId}
          open
          onOpenChange={(open) => !open && setTestKeyId(null)}
          returnFocusTo={dialogFrom}
        />
      )}
    </>
  );
}

interface TableBodyProps {
  loaded: boolean;
  error: { kind: string; message: string } | null;
  empty: boolean;
  visible: KeyView[];
  range: { first: number; last: number };
  emptyLine: string;
  onRetry: () => void;
  onBuy: () => void;
  row: (key: KeyView, index: number) => ReactNode;
}

function TableBody({ loaded, error, empty, visible, range, emptyLine, onRetry, onBuy, row }: TableBodyProps) {
  if (!loaded) {
    return (
      <div aria-busy="true">
        {[0, 1, 2, 3, 4, 5].map((index) => (
          <div key={index} className={mergeClasses(tableColumns, "h-11 border-b border-border")}>
            <Skeleton className="size-4" />
            <Skeleton className="size-4" />
            <Skeleton className="h-4 w-3/4" />
            <Skeleton className="h-4 w-32" />
            <Skeleton className="h-4 w-16" />
            <Skeleton className="h-4 w-10" />
            <Skeleton className="h-4 w-12" />
            <Skeleton className="h-5 w-16" />
            <Skeleton className="ml-auto h-6 w-14" />
          </div>
        ))}
      </div>
    );
  }
  if (error) {
    return <ErrorState message={error.message} offline={error.kind === "network"} onRetry={onRetry} />;
  }
  if (empty) {
    return (
      <EmptyState
        icon={<ShoppingBag />}
        title="Chưa có key"
        description="Key bạn mua trong ứng dụng hoặc trên trang web của chúng tôi sẽ hiện ở đây."
        actions={
          <Button onClick={onBuy}>
            <ShoppingBag aria-hidden="true" />
            Mua key
          </Button>
        }
      />
    );
  }
  if (visible.length === 0) {
    return <p className="px-4 py-12 text-center text-body text-muted-foreground">{emptyLine}</p>;
  }
  // Only the rows in view are rendered; spacers keep the scroll height of all of them.
  return (
    <>
      <div aria-hidden="true" style={{ height: range.first * ROW_HEIGHT }} />
      {visible.slice(range.first, range.last).map((key, i) => row(key, range.first + i))}
      <div aria-hidden="true" style={{ height: (visible.length - range.last) * ROW_HEIGHT }} />
    </>
  );
}

const FilterSelect = memo(function FilterSelect({
  label,
  value,
  onChange,
  choices,
  className,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  choices: readonly { value: string; label: string }[];
  className: string;
}) {
  return (
    <Select value={value} onValueChange={onChange}>
      <SelectTrigger aria-label={label} className={mergeClasses("h-8", className)}>
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        {choices.map((choice) => (
          <SelectItem key={choice.value} value={choice.value}>
            {choice.label}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
});

/** The sortable part of the header row; it changes only with the sort. */
const SortHeaders = memo(function SortHeaders({ sort, onSort }: { sort: Sort | null; onSort: (column: SortColumn) => void }) {
  return (
    <>
      <SortHeader column="name" label="Key" sort={sort} onSort={onSort} />
      <div role="columnheader">IP:Port</div>
      <SortHeader column="province" label="Tỉnh" sort={sort} onSort={onSort} />
      <SortHeader column="left" label="Còn lại" sort={sort} onSort={onSort} />
      <SortHeader column="port" label="Cổng" sort={sort} onSort={onSort} />
      <SortHeader column="status" label="Trạng thái" sort={sort} onSort={onSort} />
    </>
  );
});
