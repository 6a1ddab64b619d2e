import type { UpdateInfo } from "@/lib/types";

// The update's life in the page, and the plain figures its banner and dialog show.

export type UpdateState =
  | { phase: "idle" }
  | { phase: "available"; info: UpdateInfo }
  | { phase: "downloading"; info: UpdateInfo; downloaded: number; total: number | null }
  | { phase: "installing"; info: UpdateInfo }
  | { phase: "failed"; info: UpdateInfo; message: string };

export type UpdatePhase = UpdateState["phase"];

export type UpdateAction =
  | { type: "found"; info: UpdateInfo }
  | { type: "none" }
  | { type: "start" }
  | { type: "progress"; downloaded: number; total: number | null }
  | { type: "installing" }
  | { type: "failed"; message: string };

export const idleUpdate: UpdateState = { phase: "idle" };

export function isBusy(
  state: UpdateState,
): state is Extract<UpdateState, { phase: "downloading" | "installing" }> {
  return state.phase === "downloading" || state.phase === "installing";
}

/** Any action not listed for the current phase leaves the state as it is. */
export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  switch (action.type) {
    case "found":
      return isBusy(state) ? state : { phase: "available", info: action.info };
    case "none":
      return isBusy(state) ? state : idleUpdate;
    case "start":
      return state.phase === "available" || state.phase === "failed"
        ? { phase: "downloading", info: state.info, downloaded: 0, total: null }
        : state;
    case "progress":
      return state.phase === "downloading"
        ? { ...state, downloaded: action.downloaded, total: action.total }
        : state;
    case "installing":
      return state.phase === "downloading" ? { phase: "installing", info: state.info } : state;
    case "failed":
      return isBusy(state) ? { phase: "failed", info: state.info, message: action.message } : state;
  }
}

/** "Để sau" hides an offer until another version is found; work in progress and failures always show. */
export function isBannerShown(state: UpdateState, dismissed: string | null): boolean {
  if (state.phase === "idle") return false;
  if (state.phase === "available") return state.info.version !== dismissed;
  return true;
}

function knownTotal(total: number | null | undefined): total is number {
  return typeof total === "number" && total > 0;
}

/** Whole percent done, at most 100; null when the length is unknown. */
export function downloadPercent(downloaded: number, total: number | null | undefined): number | null {
  if (!knownTotal(total)) return null;
  return Math.min(100, Math.floor((downloaded / total) * 100));
}

/** Mebibytes with one decimal and a decimal comma: "12,3 MB". */
export function formatMegabytes(bytes: number): string {
  return `${(Math.max(0, bytes) / (1024 * 1024)).toFixed(1).replace(".", ",")} MB`;
}

export function downloadSizes(downloaded: number, total: number | null | undefined): string {
  const done = formatMegabytes(downloaded);
  return knownTotal(total) ? `${done} / ${formatMegabytes(total)}` : done;
}

const summaryMark = /^(#+|[-*•]|\d+[.)](?=\s|$))/;

/** The first line of the notes that still says something once its heading, bullet or number mark is gone. */
export function noteSummary(notes: string | null | undefined): string | null {
  for (const line of (notes ?? "").split(/\r?\n/)) {
    const text = line.trim().replace(summaryMark, "").trim();
    if (text !== "") return text;
  }
  return null;
}

export interface NoteLine {
  text: string;
  bullet: boolean;
}

/** The notes as a list: bullets ("-", "*", "•" and a space) and headings, marks removed, blanks dropped. */
export function noteLines(notes: string | null | undefined): NoteLine[] {
  const lines: NoteLine[] = [];
  for (const raw of (notes ?? "").split(/\r?\n/)) {
    const line = raw.trimEnd();
    if (line.trim() === "") continue;
    const bullet = /^\s*[-*•]\s/.test(line);
    const text = line.replace(/^\s*(#+|[-*•])?\s*/, "");
    if (text !== "") lines.push({ text, bullet });
  }
  return lines;
}

/** The release date as the vi-VN locale writes it, or null when the text is no readable time. */
export function releaseDate(date: string | null | undefined): string | null {
  if (!date) return null;
  const ms = Date.parse(date);
  return Number.isNaN(ms) ? null : new Date(ms).toLocaleDateString("vi-VN");
}
