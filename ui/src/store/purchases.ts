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

/** Statuses that a gateway in front of the service answers when the service's answer did not come. */
const GATEWAY_STATUSES: readonly number[] = [502, 504];

/**
 * How the native side words an error status whose body gave no message of the service's own
 * (`status_message` in core/src/api/decode_response.cpp; 401 and 429 have kinds of their own).
 */
function statusWording(status: number): string {
  if (status === 404) return "Không tìm thấy dữ liệu.";
  if (status >= 500 && status <= 599) return "Máy chủ đang gặp sự cố, vui lòng thử lại sau.";
  return `Lỗi ${status}`;
}

/**
 * Whether the service may have acted on a request that failed: no answer came (a time-out, a
 * lost connection), a success answer could not be read, or the answer is not the service's but
 * a gateway's: a 502 or 504, or an error status without the service's error body (neither its
 * message nor its code, so the native side worded the status). Every other failure is the
 * service's own refusal.
 */
export function outcomeUnknown(error: UiError): boolean {
  if (error.kind === "network") return true;
  if (error.status == null) return error.kind === "parse" || error.kind === "blocked";
  if (error.kind !== "http") return false;
  if (GATEWAY_STATUSES.includes(error.status)) return true;
  return error.code == null && error.message === statusWording(error.status);
}

/**
 * Whether a failed purchase or renewal is looked for in the key list: when its outcome is unknown,
 * and after any 5xx, as a service may fail after it charged. A 5xx with the service's own message
 * that finds nothing new still reads as that message.
 */
export function mayHaveCharged(error: UiError): boolean {
  return outcomeUnknown(error) || (error.status != null && error.status >= 500 && error.status <= 599);
}

interface Account {
  loggedIn: boolean;
  /** Taken when a call starts: whether its answer still belongs to the session shown. */
  replyGuard: () => () => boolean;
  screen: Screen;
  user: UserInfo | null;
  keys: KeyView[];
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
  // The running purchase: taken before the call and given back after it (and after the check),
  // whatever rendered.
  const buying = useRef<object | null>(null);
  const renewals = useRef(new Map<number, number>());

  useEffect(() => {
    if (account.loggedIn) return;
    // Nothing of a signed-out account is shown to the next one, nor holds its screen: the last
    // account's purchase or renewal may still end, but no longer here.
    buying.current = null;
    renewals.current = new Map();
    setBuyingFrom(null);
    setBought(null);
    setBuyUnsure(false);
    setRenewing(new Map());
  }, [account.loggedIn]);

  /** Both refreshed from the service; the key list as it is now, null when it did not load. */
  const recheck = useCallback(async () => {
    const [list] = await Promise.all([now.current.refreshKeys(true), now.current.refreshUser()]);
    return list;
  }, []);

  const buyKeys = useCallback(
    async (order: BuyOrder) => {
      if (buying.current) return;
      const purchase = {};
      buying.current = purchase;
      const mine = now.current.replyGuard();
      setBuyingFrom(now.current.user?.balance ?? 0);
      setBuyUnsure(false);
      let before: Set<number> | null = null;
      try {
        // Taken fresh, as the list shown may be old: a key another device bought since then is
        // not this purchase's, should its answer be lost.
        const listed = await now.current.refreshKeys(true);
        if (!mine()) return;
        if (listed) before = new Set(listed.map((key) => key.id));
        const reply = await callCommand<BuyKeyResult>("buy_key", { ...order });
        // The result is the account's that bought, not one signed in meanwhile.
        if (!mine()) return;
        const keysRefreshed = now.current.refreshKeys(true);
        setBought({ ...reply, keyType: order.keyType, keysRefreshed });
        void now.current.refreshUser();
        await keysRefreshed;
      } catch (failure) {
        if (!mine()) return;
        const error = normalizeError(failure);
        if (!mayHaveCharged(error)) {
          // The shown balance was stale: refresh it so the footer offers a top-up.
          if (error.kind === "insufficientBalance") await now.current.refreshUser();
          showError(error);
          return;
        }
        const list = await recheck();
        if (!mine()) return;
        const known = before;
        const found =
          list && known
            ? list.filter((key) => !known.has(key.id) && key.keyType === order.keyType).map((key) => key.id)
            : [];
        // Only as many new keys as were ordered are this purchase: more may hold another device's.
        if (found.length === order.quantity) {
          setBought({ count: found.length, keyIds: found, keyType: order.keyType, keysRefreshed: Promise.resolve() });
        } else if (found.length === 0 && list && !outcomeUnknown(error)) {
          showError(error);
        } else {
          setBuyUnsure(true);
          // Mua key shows it as its notice; elsewhere the person is told where they are.
          if (now.current.screen !== "buy") toast.warning(BUY_UNSURE_TITLE, { description: BUY_UNSURE_TEXT });
        }
      } finally {
        // A sign-out meanwhile let go of it already, and the next account may be buying.
        if (buying.current === purchase) {
          buying.current = null;
          setBuyingFrom(null);
        }
      }
    },
    [recheck],
  );

  const renewKey = useCallback(
    async (key: KeyView, duration: number): Promise<RenewOutcome> => {
      const running = renewals.current;
      if (running.has(key.id)) return "busy";
      running.set(key.id, duration);
      setRenewing(new Map(running));
      const expiry = now.current.keys.find((k) => k.id === key.id)?.expiredAt ?? key.expiredAt;
      const done = `Gia hạn thành công ${duration} ${durationUnit[key.keyType]}`;
      const mine = now.current.replyGuard();
      try {
        await callCommand("renew_key", { keyId: key.id, duration });
        // An account signed in meanwhile is told nothing of another one's renewal.
        if (mine()) {
          toast.success(done);
          void now.current.refreshUser();
          void now.current.refreshKeys(false);
        }
        return "renewed";
      } catch (failure) {
        const error = normalizeError(failure);
        const unknown = outcomeUnknown(error);
        if (!mine()) return unknown ? "unsure" : "failed";
        if (!mayHaveCharged(error)) {
          showError(error);
          return "failed";
        }
        const list = await recheck();
        if (!mine()) return "unsure";
        const after = list?.find((k) => k.id === key.id)?.expiredAt ?? null;
        const was = expiry ? Date.parse(expiry) : NaN;
        if (after !== null && Date.parse(after) > was) {
          toast.success(done, { description: `Hạn mới: ${formatDateTime(after)}.` });
          return "renewed";
        }
        if (list && !unknown) {
          showError(error);
          return "failed";
        }
        toast.warning(RENEW_UNSURE_TITLE, { description: RENEW_UNSURE_TEXT });
        return "unsure";
      } finally {
        running.delete(key.id);
        if (renewals.current === running) setRenewing(new Map(running));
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
