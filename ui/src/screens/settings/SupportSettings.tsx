import { FileDown, MessageCircle, Send, Stethoscope } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { openExternal, showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import { supportContacts, supportLinks } from "@/lib/keyTypes";
import { SettingsRow, SettingsSection } from "./SettingsLayout";

export function SupportSettings() {
  const [fixing, setFixing] = useState(false);
  const [exporting, setExporting] = useState(false);

  const fix = async () => {
    setFixing(true);
    try {
      await callCommand("fix_internet");
      toast.success("Đã sửa Internet", { description: "Vẫn lỗi? Thử tắt rồi bật lại Wi\u2011Fi." });
    } catch (error) {
      showError(error);
    } finally {
      setFixing(false);
    }
  };

  const exportLogs = async () => {
    setExporting(true);
    try {
      const path = await callCommand<string>("export_logs");
      toast.success("Đã xuất log", { description: path });
    } catch (error) {
      showError(error);
    } finally {
      setExporting(false);
    }
  };

  return (
    <SettingsSection title="Hỗ trợ">
      <SettingsRow
        label="Sửa Internet"
        description="Tắt proxy toàn máy, trả cài đặt mạng như cũ."
        control={
          <Button variant="outline" size="sm" loading={fixing} onClick={() => void fix()}>
            {!fixing && <Stethoscope aria-hidden="true" />} Sửa Internet
          </Button>
        }
      />
      <SettingsRow
        label="Xuất log"
        description="Đã che key, token và IP."
        control={
          <Button variant="outline" size="sm" loading={exporting} onClick={() => void exportLogs()}>
            {!exporting && <FileDown aria-hidden="true" />} Xuất log
          </Button>
        }
      />
      <SettingsRow
        label="Zalo"
        description={supportContacts.zaloPhone}
        control={
          <Button variant="outline" size="sm" onClick={() => void openExternal(supportLinks.zalo)}>
            <MessageCircle aria-hidden="true" /> Mở Zalo
          </Button>
        }
      />
      <SettingsRow
        label="Telegram"
        description={supportContacts.telegramHandle}
        control={
          <Button variant="outline" size="sm" onClick={() => void openExternal(supportLinks.telegram)}>
            <Send aria-hidden="true" /> Mở Telegram
          </Button>
        }
      />
    </SettingsSection>
  );
}
