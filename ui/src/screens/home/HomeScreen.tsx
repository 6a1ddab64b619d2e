import { AlertCircle, CalendarPlus, Clock, KeyRound, Loader2, MapPin, ShoppingBag } from "lucide-react";
import { memo, useCallback, useEffect, useReducer, useRef, useState } from "react";
import { toast } from "sonner";
import { EmptyState } from "@/components/EmptyState";
import { PortCopyButton } from "@/components/PortCopyButton";
import { PulseDot } from "@/components/PulseDot";
import { ScreenFrame } from "@/components/ScreenFrame";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { Skeleton } from "@/components/ui/skeleton";
import { useSystemProxyToggle } from "@/frame/useSystemProxyToggle";
import { AutoRotateMenu } from "@/keyActions/AutoRotateMenu";
import { ChangeIpButton } from "@/keyActions/ChangeIpButton";
import { ProvinceButton } from "@/keyActions/ProvinceButton";
import { RenewDialog } from "@/keyActions/RenewDialog";
import { TestProxyDialog } from "@/keyActions/TestProxyDialog";
import { useIpProvince } from "@/keyActions/useIpProvince";
import { showError } from "@/lib/actions";
import { callCommand, normalizeError } from "@/lib/bridge";
import { formatDateTime, formatMoney, formatTimeLeft, isExpiringSoon, isKeyExpired, stripPort } from "@/lib/format";
import { keyTypeLabel, keyTypeSharing } from "@/lib/keyTypes";
import type { KeyStatus, KeyView } from "@/lib/types";
import { useFavorites } from "@/lib/useFavorites";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";
import { ConnectButton } from "./ConnectButton";
import {
  panelView,
  quickListSignature,
  summarySignature,
  timeLeftSignature,
  type BusyAction,
  type PanelView,
} from "./homeModel";
import { HowToCard } from "./HowToCard";
import { KeyChooser } from "./KeyChooser";
import { KeyMoreMenu } from "./KeyMoreMenu";
import { KeySummaryBar, type KeySummaryBarProps } from "./KeySummaryBar";
import { PhoneActivationBanner } from "./PhoneActivationBanner";
import { PhoneActivationDialog } from "./PhoneActivationDialog";
import { QuickKeyList, type QuickKeyListProps } from "./QuickKeyList";
import { StatCell } from "./StatCell";
import { useSettledNow } from "./useSettledNow";

/** The least balance that pays for a trial key. */
const TRIAL_BALANCE = 1900;

// The longest delay a browser timer takes.
const MAX_TIMER_MS = 2 ** 31 - 1;

/**
 * Whether the key has expired, re-read at the moment it expires. The screen itself keeps no
 * ticking clock: only the figures that count down have one, so a second passing re-renders
 * those and not the whole screen.
 */
function useKeyExpired(key: KeyView | null): boolean {
  const [, recheck] = useReducer((n: number) => n + 1, 0);
  const expired = key ? isKeyExpired(key) : false;
  const at = key?.expiredAt ? Date.parse(key.expiredAt) : Number.NaN;
  useEffect(() => {
    if (expired || Number.isNaN(at)) return;
    const timer = window.setTimeout(recheck, Math.min(Math.max(0, at - Date.now()) + 20, MAX_TIMER_MS));
    return () => window.clearTimeout(timer);
  }, [expired, at]);
  return expired;
}

const LiveQuickKeyList = memo(function LiveQuickKeyList(props: Omit<QuickKeyListProps, "now">) {
  const { statuses } = useStore();
  const { favorites } = useFavorites();
  const now = useSettledNow((at) => quickListSignature(props.keys, statuses, favorites, at));
  return <QuickKeyList {...props} now={now} />;
});

const LiveKeySummaryBar = memo(function LiveKeySummaryBar(props: Omit<KeySummaryBarProps, "now">) {
  const now = useSettledNow((at) => summarySignature(props.keys, at));
  return <KeySummaryBar {...props} now={now} />;
});

export function HomeScreen() {
  const { keys, keysLoaded, keysError, user, statuses, selectedKeyId, selectKey, navigate, refreshKeys, setStatus, askHelper } =
    useStore();
  const systemWide = useSystemProxyToggle().checked;

  const key = keys.find((entry) => entry.id === selectedKeyId) ?? null;
  const status = key ? (statuses[key.id] ?? null) : null;
  const connected = status?.connected === true;
  const expired = useKeyExpired(key);
  const [provinceId, setProvinceId] = useIpProvince(key?.id);

  const [busy, setBusy] = useState<BusyAction | null>(null);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const [phoneOpen, setPhoneOpen] = useState(false);
  // The renew dialog names its own key: a failed connect's toast renews that key even
  // after the chooser moved on.
  const [renewId, setRenewId] = useState<number | null>(null);
  const [renewOpen, setRenewOpen] = useState(false);
  const [testOpen, setTestOpen] = useState(false);
  const moreMenu = useRef<HTMLButtonElement>(null);
  const [fromMenu, setFromMenu] = useState(false);

  const openRenew = useCallback((keyId: number, menu = false) => {
    setRenewId(keyId);
    setFromMenu(menu);
    setRenewOpen(true);
  }, []);

  const connectWith = useCallback(
    async function connectWith(keyId: number, province: number | null, systemProxy: boolean): Promise<void> {
      setBusy({ kind: "connect", keyId });
      try {
        const reply = await callCommand<KeyStatus>("connect_key", { keyId, provinceId: province, systemProxy });
        setStatus(reply);
      } catch (error) {
        const failure = normalizeError(error);
        if (failure.kind === "needsHelper") askHelper(() => void connectWith(keyId, province, systemProxy));
        else if (failure.kind === "expired")
          toast.error(failure.message, { action: { label: "Gia hạn", onClick: () => openRenew(keyId) } });
        else showError(failure);
      } finally {
        setBusy((current) => (current?.kind === "connect" && current.keyId === keyId ? null : current));
      }
    },
    [setStatus, askHelper, openRenew],
  );

  const renewFromList = useCallback(
    (entry: KeyView) => {
      selectKey(entry.id);
      openRenew(entry.id);
    },
    [selectKey, openRenew],
  );

  const connect = () => {
    if (!key) return;
    void connectWith(key.id, provinceId, systemWide);
  };

  const disconnect = async () => {
    if (!key) return;
    const keyId = key.id;
    setBusy({ kind: "disconnect", keyId });
    try {
      await callCommand("disconnect_key", { keyId });
    } catch (error) {
      showError(error);
    } finally {
      setBusy((current) => (current?.kind === "disconnect" && current.keyId === keyId ? null : current));
    }
  };

  const view = panelView({ busy, keyId: key?.id ?? null, connected, expired, systemWide, status });
  const showBanner = !!user?.email && !user.phoneNumber && !bannerDismissed;
  const banner = showBanner && (
    <PhoneActivationBanner onOpen={() => setPhoneOpen(true)} onDismiss={() => setBannerDismissed(true)} />
  );
  const renewKey = keys.find((entry) => entry.id === renewId) ?? null;

  const dialogs = (
    <>
      <PhoneActivationDialog open={phoneOpen} onOpenChange={setPhoneOpen} />
      <RenewDialog
        keyView={renewKey}
        open={renewOpen && renewKey !== null}
        onOpenChange={setRenewOpen}
        returnFocusTo={fromMenu ? moreMenu : undefined}
      />
      {key && <TestProxyDialog keyId={key.id} open={testOpen} onOpenChange={setTestOpen} returnFocusTo={moreMenu} />}
    </>
  );

  // Listed keys but none chosen yet (the native side is asked which one to show): a panel without
  // a key would read as ready, even where the only key has expired.
  if (!keysLoaded || (keys.length > 0 && !key)) return <HomeSkeleton />;

  if (keysError && keys.length === 0) {
    return (
      <ScreenFrame>
        <EmptyState
          className="pt-24"
          icon={<AlertCircle />}
          title="Chưa tải được key"
          description={keysError.message}
          actions={
            <Button variant="outline" onClick={() => void refreshKeys(true)}>
              Thử lại
            </Button>
          }
        />
      </ScreenFrame>
    );
  }

  if (keys.length === 0) {
    const balance = user?.balance ?? 0;
    return (
      <ScreenFrame>
        <div className="mx-auto flex max-w-[960px] flex-col gap-4">
          {banner}
          <EmptyState
            className="py-20 [&>div:first-child]:size-16 [&>div:first-child_svg]:size-7 [&>h3]:text-title"
            icon={<KeyRound />}
            title="Chưa có key"
            description={
              balance >= TRIAL_BALANCE ? `Số dư ${formatMoney(balance)} đủ để dùng thử.` : "Mua key để dùng IP dân cư Việt Nam."
            }
            actions={
              <Button size="xl" onClick={() => navigate("buy")}>
                <ShoppingBag aria-hidden="true" />
                Mua key
              </Button>
            }
          />
        </div>
        {dialogs}
      </ScreenFrame>
    );
  }

  const port = status?.port ?? key?.port ?? null;
  // A port the native side reported open before the connect returned still reads as connecting.
  const rowConnected = connected && view.phase !== "connecting";
  const inProgress = view.phase === "connecting" || view.phase === "disconnecting";
  const roundClick = () => {
    if (view.phase === "on") void disconnect();
    else if (view.phase === "expired") {
      if (key) openRenew(key.id);
    } else connect();
  };

  return (
    <ScreenFrame
      toolbar={<KeyChooser keys={keys} selectedId={key?.id ?? null} onChange={selectKey} statuses={statuses} />}
      footer={<LiveKeySummaryBar keys={keys} statuses={statuses} />}
    >
      <div className="mx-auto flex max-w-[960px] flex-col gap-4">
        {banner}
        <Card className="relative overflow-hidden" data-phase={view.phase} aria-label="Kết nối" role="region">
          {view.phase === "on" && (
            <div
              aria-hidden="true"
              className="pointer-events-none absolute -top-40 -left-32 size-[480px] rounded-full bg-[radial-gradient(closest-side,var(--glow),transparent)] opacity-70"
            />
          )}
          <div className="relative flex items-center gap-8 p-8 [@media(max-height:700px)]:py-5">
            <ConnectButton phase={view.phase} disabled={!key || inProgress} onClick={roundClick} />
            <div className="min-w-0 flex-1">
              <PanelLines view={view} />
              <div className="mt-5 flex flex-wrap items-center gap-2 [@media(max-height:700px)]:mt-4">
                {view.phase === "expired" ? (
                  <Button size="lg" className="min-w-[132px]" onClick={() => key && openRenew(key.id)}>
                    <CalendarPlus aria-hidden="true" />
                    Gia hạn
                  </Button>
                ) : (
                  <div
                    role="group"
                    aria-label={rowConnected ? "Đổi IP theo tỉnh" : "Kết nối theo tỉnh"}
                    className="flex items-center [&>*:first-child]:rounded-r-none [&>*:last-child]:-ml-px [&>*:last-child]:rounded-l-none"
                  >
                    <ProvinceButton
                      value={provinceId}
                      onChange={setProvinceId}
                      disabled={!key || view.phase === "connecting"}
                    />
                    {rowConnected ? (
                      <ChangeIpButton keyId={key?.id} status={status} size="lg" provinceId={provinceId} />
                    ) : (
                      <Button
                        size="lg"
                        className="min-w-[124px]"
                        loading={view.phase === "connecting"}
                        disabled={!key || inProgress}
                        onClick={connect}
                      >
                        {view.phase === "connecting" ? "Đang kết nối…" : "Kết nối"}
                      </Button>
                    )}
                  </div>
                )}
                {rowConnected && <AutoRotateMenu />}
                <KeyMoreMenu
                  ref={moreMenu}
                  keyId={key?.id ?? null}
                  connected={connected}
                  port={status?.port ?? null}
                  onTest={() => setTestOpen(true)}
                  onRenew={() => key && openRenew(key.id, true)}
                />
              </div>
              {key && <PortCopyButton keyId={key.id} port={port} disabled={!connected} className="mt-3 min-w-[236px]" />}
            </div>
          </div>
          <KeyStats keyView={key} status={status} connected={connected} />
        </Card>
        {keys.length > 1 ? (
          <LiveQuickKeyList keys={keys} selectedId={key?.id ?? null} onSelect={selectKey} onRenew={renewFromList} />
        ) : (
          <HowToCard port={port} />
        )}
      </div>
      {dialogs}
    </ScreenFrame>
  );
}

function PanelLines({ view }: { view: PanelView }) {
  const { phase, headline } = view;
  return (
    <>
      <div
        className={mergeClasses(
          "flex items-center gap-2 text-micro font-semibold tracking-[0.08em] uppercase",
          phase === "on" ? "text-accent-foreground" : phase === "expired" ? "text-destructive" : "text-muted-foreground",
        )}
      >
        <PulseDot on={phase === "on" || phase === "expired"} tone={phase === "expired" ? "danger" : "primary"} />
        <span data-testid="panel-status">{view.statusLine}</span>
      </div>
      <div
        data-testid="panel-headline"
        aria-live="polite"
        className={mergeClasses(
          "mt-1.5 flex h-10 items-center gap-2.5 text-[30px] leading-10 font-semibold tracking-[-0.02em]",
          headline.muted && "text-muted-foreground",
          headline.ip && "tabular selectable",
          phase === "expired" && "text-destructive",
        )}
      >
        {headline.spinner && <Loader2 aria-hidden="true" className="size-6 shrink-0 animate-spin text-accent-foreground" />}
        <span className="truncate">{headline.text}</span>
      </div>
      <p data-testid="panel-hint" className="mt-1 text-body text-muted-foreground">
        {view.hint}
      </p>
    </>
  );
}

const KeyStats = memo(function KeyStats({
  keyView,
  status,
  connected,
}: {
  keyView: KeyView | null;
  status: KeyStatus | null;
  connected: boolean;
}) {
  const type = keyView?.keyType;
  const host = connected ? stripPort(status?.upstream) : undefined;
  return (
    <div className="flex divide-x divide-border border-t border-border">
      <StatCell
        icon={<MapPin aria-hidden="true" />}
        label="Tỉnh"
        value={connected ? (status?.province ?? <span className="text-muted-foreground">Chưa rõ</span>) : "—"}
        sub={host ? `Cổng vào ${host}` : ""}
      />
      <StatCell
        icon={<KeyRound aria-hidden="true" />}
        label="Loại key"
        value={type ? keyTypeLabel[type] : "—"}
        sub={type ? keyTypeSharing[type] : ""}
      />
      <TimeLeftCell keyView={keyView} />
    </div>
  );
});

/** The one figure that counts down, with the clock to itself. */
function TimeLeftCell({ keyView }: { keyView: KeyView | null }) {
  const now = useSettledNow((at) => (keyView ? timeLeftSignature(keyView, at) : ""));
  const expired = keyView ? isKeyExpired(keyView, now) : false;
  const soon = keyView ? isExpiringSoon(keyView.keyType, keyView.expiredAt, now) : false;
  return (
    <StatCell
      icon={<Clock aria-hidden="true" />}
      label="Còn lại"
      value={keyView ? formatTimeLeft(keyView.expiredAt, now) : "—"}
      valueClassName={mergeClasses("tabular", expired ? "text-destructive" : soon && "text-warning")}
      sub={keyView?.expiredAt ? `Đến ${formatDateTime(keyView.expiredAt)}` : ""}
    />
  );
}

function HomeSkeleton() {
  return (
    <ScreenFrame toolbar={<Skeleton className="h-9 w-[300px]" />}>
      <div className="mx-auto max-w-[960px]" aria-busy="true">
        <Card>
          <div className="flex items-center gap-8 p-8 [@media(max-height:700px)]:py-5">
            <Skeleton className="size-[148px] shrink-0 rounded-full" />
            <div className="flex-1">
              <Skeleton className="h-3 w-28" />
              <Skeleton className="mt-3 h-8 w-56" />
              <Skeleton className="mt-3 h-3.5 w-72" />
              <div className="mt-5 flex gap-2">
                <Skeleton className="h-10 w-[132px]" />
                <Skeleton className="h-10 w-[236px]" />
              </div>
            </div>
          </div>
          <div className="flex divide-x divide-border border-t border-border">
            {[0, 1, 2].map((cell) => (
              <div key={cell} className="flex-1 px-6 py-4">
                <Skeleton className="h-3 w-16" />
                <Skeleton className="mt-2 h-4 w-24" />
              </div>
            ))}
          </div>
        </Card>
      </div>
    </ScreenFrame>
  );
}
