// Purchases and renewals charge the account, so they are run by the store, not by the screen or
// dialog that asked: leaving the screen neither ends one nor lets a second one start, and an
// answer lost on the way is checked against the account before anything may be bought again.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { showError } from "@/lib/actions";
import { callCommand, normalizeError, type UiError } from "@/lib/bridge";
import { formatDateTime } from "@/lib/format";
import { durationUnit } from "@/lib/keyTypes";
import type { BuyKeyResult, KeyType, KeyView, Screen, UserInfo } from "@/lib/types";

export interface BuyOrder {
  keyType: KeyType;
  quantity: number;
  duration: number;
}

/** What the result dialog shows; `keysRefreshed` settles once the new keys are in the store. */
export type BuyResult = BuyKeyResult & { keyType: KeyType; keysRefreshed: Promise<unknown> };

export type RenewOutcome = "renewed" | "unsure" | "failed" | "busy";

export interface Purchases {
  /** The balance the running purchase was paid from; null while none runs. */
  buyingFrom: number | null;
  buyKeys: (order: BuyOrder) => Promise<void>;
  /** A purchase whose keys were not shown yet. */
  bought: BuyResult | null;
  dismissBought: () => void;
  /** The last purchase lost its answer and the check could not find its keys. */
  buyUnsure: boolean;
  /** Keys whose renewal runs, with the term it pays for. */
  renewing: ReadonlyMap<number, number>;
  renewKey: (key: KeyView, duration: number) => Promise<RenewOutcome>;
}

export const BUY_UNSURE_TITLE = "Chưa rõ lượt mua có thành công không";
export const BUY_UNSURE_TEXT =
  "Mất liên lạc với máy chủ trước khi có kết quả, nên key có thể đã được mua và tiền đã bị trừ. Hãy xem Key của tôi và số dư trước khi mua lại.";
const RENEW_UNSURE_TITLE = "Chưa rõ lượt gia hạn có thành công không";
const RENEW_UNSURE_TEXT =
  "Mất liên lạc với máy chủ trước khi có kết quả, nên key có thể đã được gia hạn và tiền đã bị trừ. Hãy xem hạn của key trong Key của tôi và số dư trước khi gia hạn lại.";

/**
 * Whether the service may have acted on a request that failed: no answer came (a time-out, a
 * lost connection), or a success answer could not be read. Every other failure is the service's
 * own refusal.
 */
export function outcomeUnknown(error: UiError): boolean {
  if (error.kind === "network") return true;
  return (error.kind === "parse" || error.kind === "blocked") && error.status == null;
}

interface Account {
  loggedIn: boolean;
  screen: Screen;
  user: UserInfo | null;
  keys: KeyView[];
  /** The list reads as the account's: loaded, and not a failed load. */
  keysKnown: boolean;
  refreshUser: () => Promise<void>;
  refreshKeys: (refresh?: boolean) => Promise<KeyView[] | null>;
}

export function usePurchases(account: Account): Purchases {
  const now = useRef(account);
  now.current = account;
  const [buyingFrom, setBuyingFrom] = useState<number | null>(null);
  const [bought, setBought] = useState<BuyResult | null>(null);
  const [buyUnsure, setBuyUnsure] = useState(false);
  const [renewing, setRenewing] = useState<ReadonlyMap<number, number>>(new Map());
  // Taken before the call and given back after it (and after the check), whatever rendered.
  const buying = useRef(false);
  const renewals = useRef(new Map<number, number>());

  useEffect(() => {
    if (account.loggedIn) return;
    // Nothing of a signed-out account is shown to the next one.
    setBought(null);
    setBuyUnsure(false);
  }, [account.loggedIn]);

  /** Both refreshed from the service; the key list as it is now, null when it did not load. */
  const recheck = useCallback(async () => {
    const [list] = await Promise.all([now.current.refreshKeys(true), now.current.refreshUser()]);
    return list;
  }, []);

  const buyKeys = useCallback(
    async (order: BuyOrder) => {
      if (buying.current) return;
      buying.current = true;
      const { user, keys, keysKnown } = now.current;
      const before = keysKnown ? new Set(keys.map((key) => key.id)) : null;
      setBuyingFrom(user?.balance ?? 0);
      setBuyUnsure(false);
      try {
        const reply = await callCommand<BuyKeyResult>("buy_key", { ...order });
        const keysRefreshed = now.current.refreshKeys(true);
        if (now.current.loggedIn) setBought({ ...reply, keyType: order.keyType, keysRefreshed });
        void now.current.refreshUser();
        await keysRefreshed;
      } catch (failure) {
        const error = normalizeError(failure);
        if (!outcomeUnknown(error)) {
          // The shown balance was stale: refresh it so the footer offers a top-up.
          if (error.kind === "insufficientBalance") await now.current.refreshUser();
          showError(error);
          return;
        }
        const list = await recheck();
        if (!now.current.loggedIn) return;
        const found =
          list && before
            ? list.filter((key) => !before.has(key.id) && key.keyType === order.keyType).map((key) => key.id)
            : [];
        if (found.length > 0) {
          setBought({ count: found.length, keyIds: found, keyType: order.keyType, keysRefreshed: Promise.resolve() });
        } else {
          setBuyUnsure(true);
          // Mua key shows it as its notice; elsewhere the person is told where they are.
          if (now.current.screen !== "buy") toast.warning(BUY_UNSURE_TITLE, { description: BUY_UNSURE_TEXT });
        }
      } finally {
        buying.current = false;
        setBuyingFrom(null);
      }
    },
    [recheck],
  );

  const renewKey = useCallback(
    async (key: KeyView, duration: number): Promise<RenewOutcome> => {
      if (renewals.current.has(key.id)) return "busy";
      renewals.current.set(key.id, duration);
      setRenewing(new Map(renewals.current));
      const expiry = now.current.keys.find((k) => k.id === key.id)?.expiredAt ?? key.expiredAt;
      const done = `Gia hạn thành công ${duration} ${durationUnit[key.keyType]}`;
      try {
        await callCommand("renew_key", { keyId: key.id, duration });
        toast.success(done);
        void now.current.refreshUser();
        void now.current.refreshKeys(false);
        return "renewed";
      } catch (failure) {
        const error = normalizeError(failure);
        if (!outcomeUnknown(error)) {
          showError(error);
          return "failed";
        }
        const list = await recheck();
        const after = list?.find((k) => k.id === key.id)?.expiredAt ?? null;
        const was = expiry ? Date.parse(expiry) : NaN;
        if (after !== null && Date.parse(after) > was) {
          toast.success(done, { description: `Hạn mới: ${formatDateTime(after)}.` });
          return "renewed";
        }
        toast.warning(RENEW_UNSURE_TITLE, { description: RENEW_UNSURE_TEXT });
        return "unsure";
      } finally {
        renewals.current.delete(key.id);
        setRenewing(new Map(renewals.current));
      }
    },
    [recheck],
  );

  const dismissBought = useCallback(() => setBought(null), []);

  return useMemo(
    () => ({ buyingFrom, buyKeys, bought, dismissBought, buyUnsure, renewing, renewKey }),
    [buyingFrom, buyKeys, bought, dismissBought, buyUnsure, renewing, renewKey],
  );
}
