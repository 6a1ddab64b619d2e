import { Loader2, ShieldCheck } from "lucide-react";
import { useId } from "react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { ProgressBar } from "./ProgressBar";
import { ReleaseNotes } from "./ReleaseNotes";
import { downloadPercent, downloadSizes, isBusy, releaseDate } from "./updateReducer";
import { useUpdate } from "./UpdateProvider";

export function UpdateDialog() {
  const { state, detailsOpen, setDetailsOpen, install, later } = useUpdate();
  const progressId = useId();
  if (state.phase === "idle") return null;
  const { version, currentVersion, notes, date } = state.info;
  const busy = isBusy(state);
  const published = releaseDate(date);

  return (
    <Dialog open={detailsOpen} onOpenChange={setDetailsOpen}>
      <DialogContent className="max-w-[480px]" showClose={state.phase !== "installing"}>
        <DialogHeader>
          <DialogTitle>Đã có phiên bản mới {version}</DialogTitle>
          <DialogDescription>
            Bạn đang dùng {currentVersion}
            {published && ` · phát hành ${published}`}
          </DialogDescription>
        </DialogHeader>
        {notes && <ReleaseNotes notes={notes} className="mt-4" />}
        <div className="mt-4 flex items-start gap-2.5 rounded-md border border-border bg-raised px-3 py-2.5 text-small text-muted-foreground">
          <ShieldCheck className="mt-px size-4 shrink-0 text-accent-foreground" aria-hidden="true" />
          <p>
            Trước khi cài, Quillmark ngắt kết nối và trả lại cài đặt mạng của máy. Ứng dụng tự mở lại sau khi cài
            xong.
          </p>
        </div>
        {state.phase === "downloading" && (
          <div className="mt-4">
            <div className="mb-1.5 flex items-center justify-between text-small">
              <span id={progressId} className="text-muted-foreground">
                Đang tải…
              </span>
              <span className="tabular text-foreground">{downloadSizes(state.downloaded, state.total)}</span>
            </div>
            <ProgressBar value={downloadPercent(state.downloaded, state.total)} aria-labelledby={progressId} />
          </div>
        )}
        {state.phase === "installing" && (
          <div className="mt-4 flex items-center gap-1.5 text-small text-muted-foreground">
            <Loader2 className="size-4 animate-spin text-accent-foreground" aria-hidden="true" /> Đang cài bản mới…
          </div>
        )}
        {state.phase === "failed" && <p className="mt-4 text-small text-warning">{state.message}</p>}
        <DialogFooter>
          {!busy && (
            <Button variant="ghost" onClick={later}>
              Để sau
            </Button>
          )}
          <Button disabled={busy} onClick={() => void install()}>
            {busy && <Loader2 className="animate-spin" aria-hidden="true" />}
            {busy ? "Đang cập nhật" : state.phase === "failed" ? "Thử lại" : "Cập nhật"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
