import { Loader2, RefreshCw } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { downloadPercent, formatMegabytes } from "@/frame/updateReducer";
import { useUpdate } from "@/frame/UpdateProvider";
import { showError } from "@/lib/actions";
import { SettingsRow, SettingsSection } from "./SettingsLayout";

/** The version row; its line and button follow the update state. */
export function UpdateSettings({ version, autoCheck = true }: { version: string; autoCheck?: boolean }) {
  const { state, checking, check, setDetailsOpen } = useUpdate();
  const [upToDate, setUpToDate] = useState(false);

  const runCheck = async () => {
    try {
      const found = await check();
      if (found) {
        setDetailsOpen(true);
      } else {
        setUpToDate(true);
        toast.success("Bạn đang dùng bản mới nhất", { description: `Quillmark ${version}` });
      }
    } catch (error) {
      showError(error);
    }
  };

  let description: string;
  let control;
  switch (state.phase) {
    case "idle":
      description = upToDate
        ? "Bạn đang dùng bản mới nhất."
        : autoCheck
          ? "Tự kiểm tra khi mở app và mỗi 6 giờ."
          : "Tự kiểm tra đang tắt.";
      control = (
        <Button variant="outline" size="sm" disabled={checking} onClick={() => void runCheck()}>
          {checking ? <Loader2 className="animate-spin" aria-hidden="true" /> : <RefreshCw aria-hidden="true" />} Kiểm
          tra cập nhật
        </Button>
      );
      break;
    case "available":
      description = `Đã có phiên bản mới ${state.info.version}.`;
      control = (
        <Button size="sm" onClick={() => setDetailsOpen(true)}>
          Cập nhật lên {state.info.version}
        </Button>
      );
      break;
    case "downloading": {
      const percent = downloadPercent(state.downloaded, state.total);
      description = `Đang tải bản ${state.info.version}… ${percent !== null ? `${percent}%` : formatMegabytes(state.downloaded)}`;
      control = (
        <Button variant="outline" size="sm" loading>
          Đang tải
        </Button>
      );
      break;
    }
    case "installing":
      description = `Đang cài bản ${state.info.version}. Quillmark sẽ tự mở lại.`;
      control = (
        <Button variant="outline" size="sm" loading>
          Đang cài
        </Button>
      );
      break;
    case "failed":
      description = state.message;
      control = (
        <Button variant="outline" size="sm" onClick={() => setDetailsOpen(true)}>
          Thử lại
        </Button>
      );
      break;
  }

  return (
    <SettingsSection title="Cập nhật">
      <SettingsRow label={`Phiên bản ${version}`} description={description} control={control} />
    </SettingsSection>
  );
}
