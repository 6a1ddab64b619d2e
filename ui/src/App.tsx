import { KeyRound, LogIn } from "lucide-react";
import { EmptyState } from "@/components/EmptyState";
import { ErrorState } from "@/components/ErrorState";
import { KeyStateBadge } from "@/components/KeyStateBadge";
import { Logo } from "@/components/Logo";
import { PortCopyButton } from "@/components/PortCopyButton";
import { Card } from "@/components/ui/card";
import { Skeleton } from "@/components/ui/skeleton";
import { AppToaster } from "@/components/ui/toaster";
import { TooltipProvider } from "@/components/ui/tooltip";
import { keyTypeLabel } from "@/lib/keyTypes";
import { formatMoney } from "@/lib/format";
import { useNow } from "@/lib/actions";
import type { KeyType } from "@/lib/types";
import { AppProvider, useStore } from "@/store/store";

export function App() {
  return (
    <TooltipProvider>
      <AppProvider>
        <Root />
        <AppToaster />
      </AppProvider>
    </TooltipProvider>
  );
}

function Root() {
  const { info } = useStore();
  if (!info) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-4" data-view="loading">
        <Logo size={56} />
        <Skeleton className="h-2 w-32" />
      </div>
    );
  }
  return (
    <div className="flex h-full flex-col gap-3 p-3" data-view="main">
      <header className="flex items-center gap-3 px-2">
        <Logo size={28} />
        <span className="text-heading font-semibold">Quillmark</span>
        <span className="tabular text-small text-subtle">{info.version}</span>
        <Balance />
      </header>
      <main className="min-h-0 flex-1 overflow-auto rounded-lg border border-border bg-background p-4">
        <Keys />
      </main>
    </div>
  );
}

function Balance() {
  const { user, userStale } = useStore();
  if (!user) return null;
  return (
    <span className="tabular ml-auto text-body font-medium" data-stale={userStale || undefined}>
      {formatMoney(user.balance)}
    </span>
  );
}

function Keys() {
  const { loggedIn, keys, keysLoaded, keysError, statuses, refreshKeys, selectedKeyId, selectKey } = useStore();
  const now = useNow(30000);
  if (!loggedIn) {
    return <EmptyState icon={<LogIn />} title="Chưa đăng nhập" description="Đăng nhập để xem các key của bạn." />;
  }
  if (!keysLoaded) {
    return (
      <div className="flex flex-col gap-2">
        <Skeleton className="h-14" />
        <Skeleton className="h-14" />
      </div>
    );
  }
  if (keysError && keys.length === 0) {
    return (
      <ErrorState
        message={keysError.message}
        offline={keysError.kind === "network"}
        onRetry={() => void refreshKeys(true)}
      />
    );
  }
  if (keys.length === 0) {
    return <EmptyState icon={<KeyRound />} title="Chưa có key nào" />;
  }
  return (
    <ul className="flex flex-col gap-2">
      {keys.map((key) => (
        <li key={key.id}>
          <Card
            className="flex items-center gap-3 px-4 py-3 aria-selected:border-primary"
            aria-selected={key.id === selectedKeyId}
            data-key-id={key.id}
            onClick={() => selectKey(key.id)}
          >
            <div className="min-w-0 flex-1">
              <div className="text-body font-medium">{keyTypeLabel[key.keyType as KeyType] ?? key.keyType}</div>
              <div className="selectable truncate font-mono text-small text-muted-foreground">{key.maskedKey}</div>
            </div>
            <KeyStateBadge keyView={key} status={statuses[key.id]} now={now} />
            {key.id === selectedKeyId && <PortCopyButton keyId={key.id} port={key.port} />}
          </Card>
        </li>
      ))}
    </ul>
  );
}
