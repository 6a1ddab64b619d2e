// Purchases and renewals charge the account, so they are run by the store, not by the screen or
// dialog that asked: leaving the screen neither ends one nor lets a second one start, and an
// answer lost on the way is checked against the account before anything may be bought again.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { showError } from "@/lib/actions";
import { callCommand, normalizeError, subscribe, type UiError } from "@/lib/bridge";
import { formatDateTime } from "@/lib/format";
import { durationUnit, keyTypeLabel, keyTypeOf } from "@/lib/keyTypes";
import type { BuyKeyResult, ChargeOutcome, KeyType, KeyView, Screen, UserInfo } from "@/lib/types";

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
 * The native side looks for a failed charge in the account's key list, taken just before and
 * after it: what it found is the success, a refusal it could not rule out is this kind.
 */
const UNSURE = "unsure";

/** A failed take of the kept outcomes is tried again after this, doubling up to the most. */
const TAKE_RETRY_FIRST_MS = 1000;
const TAKE_RETRY_MOST_MS = 30_000;

/** The service's id of the account signed in now; null when it cannot be read. */
async function signedInAccount(): Promise<number | null> {
  try {
    return (await callCommand<UserInfo>("get_user")).id;
  } catch {
    return null;
  }
}

interface Account {
  loggedIn: boolean;
  /** Taken when a call starts: whether its answer still belongs to the session shown. */
  replyGuard: () => () => boolean;
  screen: Screen;
  navigate: (screen: Screen) => void;
  user: UserInfo | null;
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
  // The outcomes the native side keeps, by id, that this page has shown: one that reaches it
  // twice (a charge's own answer and a take, or two takes) is shown once.
  const shown = useRef(new Set<number>());
  // The next try of a take that failed, while the sign-in it was for lasts.
  const retry = useRef<{ timer: ReturnType<typeof setTimeout> | null; delay: number }>({
    timer: null,
    delay: TAKE_RETRY_FIRST_MS,
  });

  useEffect(() => {
    if (account.loggedIn) return;
    // Nothing of a signed-out account is shown to the next one, nor holds its screen: the last
    // account's purchase or renewal may still end, but no longer here.
    buying.current = null;
    renewals.current = new Map();
    if (retry.current.timer !== null) clearTimeout(retry.current.timer);
    retry.current = { timer: null, delay: TAKE_RETRY_FIRST_MS };
    setBuyingFrom(null);
    setBought(null);
    setBuyUnsure(false);
    setRenewing(new Map());
  }, [account.loggedIn]);

  /**
   * Taken when a charge starts: whether its outcome is for the account shown now. The same
   * account signed in again meanwhile is told it; another account is told nothing.
   */
  const payerGuard = useCallback(() => {
    const payer = now.current.user?.id ?? null;
    // Without the account known when it started, the session it started in stands for it.
    const session = now.current.replyGuard();
    return async () => {
      if (!now.current.loggedIn) return false;
      if (payer === null) return session();
      // A sign-in whose account has not loaded yet is asked which account it is.
      const shown = now.current.user?.id ?? (await signedInAccount());
      return now.current.loggedIn && shown === payer;
    };
  }, []);

  /**
   * Takes the outcome kept under `id` to be shown now: false when it was shown already. What has
   * no id is kept nowhere and is always shown.
   */
  const firstShowing = useCallback((id: number | undefined) => {
    if (id === undefined) return true;
    if (shown.current.has(id)) return false;
    shown.current.add(id);
    return true;
  }, []);

  /** Tells the native side which kept outcomes were shown: it keeps the rest. */
  const sayShown = useCallback((ids: number[]) => {
    if (ids.length === 0) return;
    callCommand("charges_shown", { ids }).catch(() => {
      // Kept natively still: the next sign-in is told it again, which is better than never.
    });
  }, []);

  /** Shows how a purchase ended: its keys, the service's refusal, or that it is not known. */
  const tellBuy = useCallback(async (keyType: KeyType, ended: BuyKeyResult | UiError) => {
    if (!("kind" in ended)) {
      const keysRefreshed = now.current.refreshKeys(true);
      setBought({ count: ended.count, keyIds: ended.keyIds, keyType, keysRefreshed });
      // Mua key shows it as its dialog; elsewhere the person is told what was bought, and the
      // dialog waits there.
      if (now.current.screen !== "buy") {
        toast.success(`Đã mua ${ended.count} ${keyTypeLabel[keyType]}`, {
          description: "Mở Mua key để kết nối key mới.",
          action: { label: "Mua key", onClick: () => now.current.navigate("buy") },
        });
      }
      void now.current.refreshUser();
      await keysRefreshed;
      return;
    }
    if (ended.kind !== UNSURE) {
      // The shown balance was stale: refresh it so the footer offers a top-up.
      if (ended.kind === "insufficientBalance") await now.current.refreshUser();
      showError(ended);
      return;
    }
    setBuyUnsure(true);
    // Mua key shows it as its notice; elsewhere the person is told where they are.
    if (now.current.screen !== "buy") toast.warning(BUY_UNSURE_TITLE, { description: BUY_UNSURE_TEXT });
    void now.current.refreshUser();
    void now.current.refreshKeys(false);
  }, []);

  /** Shows how a renewal of `duration` ended: the new expiry, the refusal, or that it is not known. */
  const tellRenewal = useCallback(
    (keyType: KeyType, duration: number, ended: { expiredAt?: unknown } | null | UiError): RenewOutcome => {
      if (ended === null || !("kind" in ended)) {
        const expiry = typeof ended?.expiredAt === "string" ? ended.expiredAt : null;
        toast.success(
          `Gia hạn thành công ${duration} ${durationUnit[keyType]}`,
          expiry ? { description: `Hạn mới: ${formatDateTime(expiry)}.` } : undefined,
        );
        void now.current.refreshUser();
        void now.current.refreshKeys(false);
        return "renewed";
      }
      if (ended.kind !== UNSURE) {
        showError(ended);
        return "failed";
      }
      toast.warning(RENEW_UNSURE_TITLE, { description: RENEW_UNSURE_TEXT });
      void now.current.refreshUser();
      void now.current.refreshKeys(false);
      return "unsure";
    },
    [],
  );

  const buyKeys = useCallback(
    async (order: BuyOrder) => {
      if (buying.current) return;
      const purchase = {};
      buying.current = purchase;
      const mine = payerGuard();
      setBuyingFrom(now.current.user?.balance ?? 0);
      setBuyUnsure(false);
      try {
        let ended: BuyKeyResult | UiError;
        try {
          ended = await callCommand<BuyKeyResult>("buy_key", { ...order });
        } catch (failure) {
          ended = normalizeError(failure);
        }
        // Not shown here, it stays kept natively for the account's next sign-in.
        if ((await mine()) && firstShowing(ended.outcomeId)) {
          const told = tellBuy(order.keyType, ended);
          if (ended.outcomeId !== undefined) sayShown([ended.outcomeId]);
          await told;
        }
      } finally {
        // A sign-out meanwhile let go of it already, and the next account may be buying.
        if (buying.current === purchase) {
          buying.current = null;
          setBuyingFrom(null);
        }
      }
    },
    [payerGuard, tellBuy, firstShowing, sayShown],
  );

  const renewKey = useCallback(
    async (key: KeyView, duration: number): Promise<RenewOutcome> => {
      const running = renewals.current;
      if (running.has(key.id)) return "busy";
      running.set(key.id, duration);
      setRenewing(new Map(running));
      const mine = payerGuard();
      try {
        let ended: { expiredAt?: unknown; outcomeId?: number } | null | UiError;
        try {
          ended = await callCommand<{ expiredAt?: unknown; outcomeId?: number } | null>("renew_key", {
            keyId: key.id,
            duration,
          });
        } catch (failure) {
          ended = normalizeError(failure);
        }
        const id = ended?.outcomeId;
        if ((await mine()) && firstShowing(id)) {
          const told = tellRenewal(key.keyType, duration, ended);
          if (id !== undefined) sayShown([id]);
          return told;
        }
        if (ended === null || !("kind" in ended)) return "renewed";
        return ended.kind === UNSURE ? "unsure" : "failed";
      } finally {
        running.delete(key.id);
        if (renewals.current === running) setRenewing(new Map(running));
      }
    },
    [payerGuard, tellRenewal, firstShowing, sayShown],
  );

  /**
   * What ended while this account was signed out is told at its sign-in, and whenever the native
   * side keeps another one: each once, and never to another account. The native side keeps each
   * until the page says it showed it, so what comes for a sign-in that has gone meanwhile is
   * told at the next one. A take that failed is tried again while the sign-in lasts: until it
   * is told, the account's next charge of the kind is held.
   */
  const takeUntold = useCallback(async () => {
    if (!now.current.loggedIn) return;
    const current = now.current.replyGuard();
    const pending = retry.current;
    if (pending.timer !== null) {
      clearTimeout(pending.timer);
      pending.timer = null;
    }
    let told: ChargeOutcome[];
    try {
      told = await callCommand<ChargeOutcome[]>("take_charge_outcomes");
    } catch {
      if (!current() || retry.current !== pending || pending.timer !== null) return;
      const delay = pending.delay;
      pending.delay = Math.min(delay * 2, TAKE_RETRY_MOST_MS);
      pending.timer = setTimeout(() => {
        pending.timer = null;
        if (current()) void takeAgain.current();
      }, delay);
      return;
    }
    if (!current()) return;
    pending.delay = TAKE_RETRY_FIRST_MS;
    const showing: number[] = [];
    for (const ended of told) {
      if (!firstShowing(ended.id)) continue;
      if (ended.id !== undefined) showing.push(ended.id);
      const keyType = keyTypeOf(ended.keyType);
      const failure = ended.outcome === "made" ? null : normalizeError(ended.error);
      if (ended.charge === "buy") {
        void tellBuy(keyType, failure ?? { count: ended.count, keyIds: ended.keyIds });
      } else {
        tellRenewal(keyType, ended.duration, failure ?? { expiredAt: ended.expiredAt });
      }
    }
    sayShown(showing);
  }, [tellBuy, tellRenewal, firstShowing, sayShown]);
  const takeAgain = useRef(takeUntold);
  takeAgain.current = takeUntold;

  useEffect(() => {
    if (account.loggedIn) void takeUntold();
  }, [account.loggedIn, takeUntold]);

  useEffect(() => subscribe("charges-untold", () => void takeUntold()), [takeUntold]);

  useEffect(
    () => () => {
      if (retry.current.timer !== null) clearTimeout(retry.current.timer);
    },
    [],
  );

  const dismissBought = useCallback(() => setBought(null), []);

  return useMemo(
    () => ({ buyingFrom, buyKeys, bought, dismissBought, buyUnsure, renewing, renewKey }),
    [buyingFrom, buyKeys, bought, dismissBought, buyUnsure, renewing, renewKey],
  );
}
