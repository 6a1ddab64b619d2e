import { ArrowDownToLine, Loader2, Sparkles, TriangleAlert, type LucideIcon } from "lucide-react";
import { useId, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";
import { mergeClasses } from "@/lib/utils";
import { ProgressBar } from "./ProgressBar";
import { downloadPercent, downloadSizes, noteSummary, type UpdateState } from "./updateReducer";
import { useUpdate } from "./UpdateProvider";

interface Shown {
  icon: LucideIcon;
  spin?: boolean;
  title: string;
  text: string;
  actions: ReactNode;
}

/** The update's state in one line above the screen; the caller decides whether it shows. */
export function UpdateBanner({ className }: { className?: string }) {
  const { state, install, later, setDetailsOpen } = useUpdate();
  const titleId = useId();
  if (state.phase === "idle") return null;
  const shown = describe(state, titleId, { install, later, openDetails: () => setDetailsOpen(true) });
  const failed = state.phase === "failed";
  const Icon = shown.icon;

  return (
    <div
      role="status"
      aria-live="polite"
      data-phase={state.phase}
      className={mergeClasses(
        "flex animate-rise items-center gap-3 rounded-lg border bg-card px-3 py-2.5 shadow-card",
        failed ? "border-warning/40" : "border-primary/30",
        className,
      )}
    >
      <div
        className={mergeClasses(
          "flex size-8 shrink-0 items-center justify-center rounded-md",
          failed ? "bg-warning/15 text-warning" : "bg-accent text-accent-foreground",
        )}
      >
        <Icon className={mergeClasses("size-4", shown.spin && "animate-spin")} aria-hidden="true" />
      </div>
      <div className="min-w-0 flex-1">
        <div id={titleId} className="truncate text-body font-semibold">
          {shown.title}
        </div>
        <Tooltip content={shown.text}>
          <div className="truncate text-small text-muted-foreground">{shown.text}</div>
        </Tooltip>
      </div>
      <div className="flex shrink-0 items-center gap-2">{shown.actions}</div>
    </div>
  );
}

function describe(
  state: Exclude<UpdateState, { phase: "idle" }>,
  titleId: string,
  act: { install: () => Promise<void>; later: () => void; openDetails: () => void },
): Shown {
  const { version, currentVersion, notes } = state.info;
  switch (state.phase) {
    case "available":
      return {
        icon: Sparkles,
        title: `Đã có phiên bản mới ${version}`,
        text: noteSummary(notes) ?? `Bạn đang dùng ${currentVersion}.`,
        actions: (
          <>
            {notes && (
              <Button variant="link" size="sm" className="mr-1" onClick={act.openDetails}>
                Xem thay đổi
              </Button>
            )}
            <Button variant="ghost" size="sm" onClick={act.later}>
              Để sau
            </Button>
            <Button size="sm" onClick={() => void act.install()}>
              Cập nhật
            </Button>
          </>
        ),
      };
    case "downloading": {
      const percent = downloadPercent(state.downloaded, state.total);
      return {
        icon: ArrowDownToLine,
        title: `Đang tải bản ${version}`,
        text: downloadSizes(state.downloaded, state.total),
        actions: (
          <>
            <ProgressBar value={percent} aria-labelledby={titleId} className="w-36" />
            <span className="tabular w-9 text-right text-small text-muted-foreground">
              {percent === null ? "" : `${percent}%`}
            </span>
          </>
        ),
      };
    }
    case "installing":
      return {
        icon: Loader2,
        spin: true,
        title: `Đang cài bản ${version}`,
        text: "Đã ngắt kết nối và trả lại cài đặt mạng. Quillmark sẽ tự mở lại.",
        actions: null,
      };
    case "failed":
      return {
        icon: TriangleAlert,
        title: "Chưa cập nhật được",
        text: state.message,
        actions: (
          <>
            <Button variant="ghost" size="sm" onClick={act.later}>
              Để sau
            </Button>
            <Button variant="outline" size="sm" onClick={() => void act.install()}>
              Thử lại
            </Button>
          </>
        ),
      };
  }
}
