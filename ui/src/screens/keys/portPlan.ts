import type { PortPlan } from "@/lib/types";

export type PlanEntry = PortPlan["assignments"][number];

export interface PlanGroups {
  opening: PlanEntry[];
  moving: PlanEntry[];
  keeping: PlanEntry[];
  skipped: number;
}

/** A key moves only when it runs and names a port it leaves; an absent `from` is no move. */
function moves(entry: PlanEntry): boolean {
  return entry.running && entry.from !== null && entry.from !== undefined;
}

export function groupPlan(plan: PortPlan): PlanGroups {
  return {
    opening: plan.assignments.filter((entry) => !entry.running),
    moving: plan.assignments.filter(moves),
    keeping: plan.assignments.filter((entry) => entry.running && !moves(entry)),
    skipped: plan.skipped.length,
  };
}

export function planSummary(plan: PortPlan | null, frozen: number): string {
  if (!plan) return `${frozen} key đã chọn`;
  const { opening, moving, keeping, skipped } = groupPlan(plan);
  const parts = [
    opening.length > 0 && `${opening.length} cổng mới`,
    moving.length > 0 && `đổi ${moving.length} cổng`,
    keeping.length > 0 && `${keeping.length} đã bật`,
    skipped > 0 && `${skipped} bỏ qua`,
  ].filter((part): part is string => typeof part === "string");
  return parts.length > 0 ? parts.join(" · ") : "Không có key nào";
}

export function planButtonLabel(plan: PortPlan | null): string {
  if (!plan) return "Bật cổng";
  const { opening, moving } = groupPlan(plan);
  if (opening.length > 0) return `Bật ${opening.length} cổng`;
  if (moving.length > 0) return `Đổi ${moving.length} cổng`;
  return "Không có cổng mới";
}

/** The plan no longer answers the typed start (or there is none). */
export function isStale(plan: PortPlan | null, startText: string): boolean {
  return !plan || startText === "" || plan.start !== Number(startText);
}

export function isBlocked(plan: PortPlan | null, startText: string, error: string | null): boolean {
  if (error !== null || isStale(plan, startText) || !plan) return true;
  const { opening, moving } = groupPlan(plan);
  return opening.length === 0 && moving.length === 0;
}

export function rangeText(start: number, end: number): string {
  return start === end ? `127.0.0.1:${start}` : `127.0.0.1:${start}–${end}`;
}

export const MAX_PORT = 65535;

/** The native wording for a block of ports that does not fit. */
export function outOfRange(count: number): string {
  return `Dải ${count} cổng phải nằm trong 1024–65535.`;
}
