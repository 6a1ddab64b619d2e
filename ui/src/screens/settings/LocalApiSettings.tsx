import { BookOpen, Check, Copy, Eye, EyeOff, RefreshCw } from "lucide-react";
import { useEffect, useId, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import { Tooltip } from "@/components/ui/tooltip";
import { copyToClipboard, showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import type { LocalApiInfo } from "@/lib/types";
import { SettingsRow, SettingsSection, SettingsSkeleton } from "./SettingsLayout";
import { portDigits, validateApiPort } from "./settingsRules";
import { useFlash } from "./useFlash";

type Busy = "enabled" | "port" | "token" | "purchase" | null;
type Confirm = "regenerate" | "purchase" | null;

const codeBox = "selectable inline-block truncate rounded-sm bg-muted px-2 py-1 font-mono text-small text-foreground";

/**
 * The local API tab. The revealed token lives only in this tab's state: it is never
 * stored, logged or put into the store, and it is gone when the tab closes or the
 * token is regenerated.
 */
export function LocalApiSettings({ portStart }: { portStart: number }) {
  const [info, setInfo] = useState<LocalApiInfo | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const [portText, setPortText] = useState("");
  const [busy, setBusy] = useState<Busy>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [copied, flashCopied] = useFlash(1500);
  const enabledId = useId();
  const purchaseId = useId();

  const keep = (next: LocalApiInfo) => {
    setInfo(next);
    setPortText(String(next.port));
  };

  useEffect(() => {
    let current = true;
    callCommand<LocalApiInfo>("local_api_info").then(
      (reply) => current && keep(reply),
      (error) => current && showError(error),
    );
    return () => {
      current = false;
    };
  }, []);

  const configure = async (name: Exclude<Busy, null>, patch: Partial<Pick<LocalApiInfo, "enabled" | "port" | "allowPurchase">>) => {
    setBusy(name);
    try {
      const reply = await callCommand<LocalApiInfo>("local_api_configure", { patch });
      keep(reply);
      if (reply.error) toast.error(reply.error);
      return reply;
    } catch (error) {
      showError(error);
      return null;
    } finally {
      setBusy(null);
    }
  };

  if (!info) return <SettingsSkeleton />;

  const currentPortText = String(info.port);
  const portError = portText === currentPortText ? null : validateApiPort(portText, portStart, info.port);
  const suggest = info.suggestedPort != null && portText === currentPortText;

  // `switchOn`: the suggestion after a switch-on that could not listen, which the native side did
  // not keep; the suggested port is where to switch on.
  const savePort = async (port: number, switchOn = false) => {
    const reply = await configure("port", switchOn ? { enabled: true, port } : { port });
    if (reply && !reply.error) toast.success("Đã lưu cổng API", { description: reply.baseUrl });
  };

  const toggleToken = async () => {
    if (token !== null) {
      setToken(null);
      return;
    }
    try {
      setToken(await callCommand<string>("local_api_reveal_token"));
    } catch (error) {
      showError(error);
    }
  };

  const copyToken = async () => {
    try {
      await callCommand("local_api_copy_token");
      flashCopied();
      toast.success("Đã copy token");
    } catch (error) {
      showError(error);
    }
  };

  const regenerate = async () => {
    setBusy("token");
    try {
      keep(await callCommand<LocalApiInfo>("local_api_regenerate_token"));
      setToken(null);
      setConfirm(null);
      toast.success("Đã tạo token mới", { description: "Token cũ không dùng được nữa." });
    } catch (error) {
      showError(error);
    } finally {
      setBusy(null);
    }
  };

  const allowPurchases = async () => {
    await configure("purchase", { allowPurchase: true });
    setConfirm(null);
  };

  return (
    <>
      <SettingsSection title="API nội bộ">
        <SettingsRow
          id={enabledId}
          label="Bật API nội bộ"
          description="Cho script và phần mềm trên máy này điều khiển Quillmark."
          control={
            <Switch
              aria-labelledby={enabledId}
              checked={info.enabled}
              disabled={busy === "enabled"}
              onCheckedChange={(value) => void configure("enabled", { enabled: value })}
            />
          }
        />
        <SettingsRow
          label="Địa chỉ"
          description={
            // A refused port leaves the API as it was (running on its old port, or off): the row
            // says so, and the refusal comes under it.
            <>
              {info.running ? "Đang chạy, chỉ máy này gọi được." : "Đang tắt."}
              {info.error && <span className="block text-destructive">{info.error}</span>}
            </>
          }
          control={
            <>
              <code className={`${codeBox} max-w-[220px]`}>{info.baseUrl}</code>
              <Button
                variant="outline"
                size="icon-sm"
                aria-label="Copy địa chỉ"
                onClick={() => void copyToClipboard(info.baseUrl, "Đã copy địa chỉ")}
              >
                <Copy aria-hidden="true" />
              </Button>
            </>
          }
        />
        <SettingsRow
          label="Token"
          description="Gửi kèm mỗi yêu cầu: Authorization: Bearer <token>."
          control={
            <>
              {token !== null ? (
                <Tooltip content={<span className="font-mono break-all">{token}</span>}>
                  <code className={`${codeBox} max-w-[220px]`} data-token="revealed" tabIndex={0}>
                    {token}
                  </code>
                </Tooltip>
              ) : (
                <code className={`${codeBox} max-w-[220px]`}>{info.maskedToken}</code>
              )}
              <Button
                variant="outline"
                size="icon-sm"
                aria-label={token !== null ? "Ẩn token" : "Hiện token"}
                onClick={() => void toggleToken()}
              >
                {token !== null ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
              </Button>
              <Button variant="outline" size="icon-sm" aria-label="Copy token" onClick={() => void copyToken()}>
                {copied ? <Check className="text-accent-foreground" aria-hidden="true" /> : <Copy aria-hidden="true" />}
              </Button>
              <Button variant="outline" size="sm" onClick={() => setConfirm("regenerate")}>
                <RefreshCw aria-hidden="true" /> Tạo mới
              </Button>
            </>
          }
        />
        <SettingsRow
          label="Tài liệu"
          description="Danh sách endpoint, ví dụ và thử trực tiếp trên trình duyệt."
          control={
            <Button
              variant="outline"
              size="sm"
              disabled={!info.running}
              onClick={() => callCommand("local_api_open_docs").catch((error) => showError(error))}
            >
              <BookOpen aria-hidden="true" /> Mở tài liệu
            </Button>
          }
        />
        <SettingsRow
          label="Cổng"
          danger={!!portError}
          description={portError ?? `Mặc định ${info.defaultPort}. Không trùng dải cổng của key.`}
          control={
            <>
              <Input
                aria-label="Cổng API"
                aria-invalid={!!portError || undefined}
                inputMode="numeric"
                autoComplete="off"
                className="tabular h-8 w-24 text-right"
                value={portText}
                onChange={(event) => setPortText(portDigits(event.target.value))}
              />
              {suggest ? (
                <Button size="sm" loading={busy === "port"} onClick={() => void savePort(info.suggestedPort!, !info.enabled)}>
                  Dùng cổng {info.suggestedPort}
                </Button>
              ) : (
                <Button
                  size="sm"
                  loading={busy === "port"}
                  disabled={portText === currentPortText || !!portError}
                  onClick={() => void savePort(Number(portText))}
                >
                  Lưu
                </Button>
              )}
            </>
          }
        />
      </SettingsSection>

      <SettingsSection title="Quyền">
        <SettingsRow
          id={purchaseId}
          label="Cho phép mua và gia hạn key"
          description="API được trừ tiền trong số dư. Báo giá (dryRun) luôn dùng được."
          control={
            <Switch
              aria-labelledby={purchaseId}
              checked={info.allowPurchase}
              disabled={busy === "purchase"}
              onCheckedChange={(value) =>
                value ? setConfirm("purchase") : void configure("purchase", { allowPurchase: false })
              }
            />
          }
        />
      </SettingsSection>

      <p className="text-small text-muted-foreground">
        Thử nhanh:{" "}
        <code className="selectable font-mono text-foreground">
          curl -H "Authorization: Bearer &lt;token&gt;" {info.baseUrl}/v1/keys
        </code>
      </p>

      <Dialog open={confirm === "regenerate"} onOpenChange={(open) => !open && setConfirm(null)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Tạo token mới?</DialogTitle>
            <DialogDescription>Token cũ hết hiệu lực ngay. Script đang dùng token cũ cần cập nhật token mới.</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="ghost" onClick={() => setConfirm(null)}>
              Hủy
            </Button>
            <Button loading={busy === "token"} onClick={() => void regenerate()}>
              Tạo token mới
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>

      <Dialog open={confirm === "purchase"} onOpenChange={(open) => !open && setConfirm(null)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Cho phép API mua và gia hạn key?</DialogTitle>
            <DialogDescription>
              Phần mềm có token sẽ mua và gia hạn key được bằng số dư của bạn. Mỗi lần mua, Quillmark hiện thông báo trên
              máy.
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="ghost" onClick={() => setConfirm(null)}>
              Hủy
            </Button>
            <Button variant="destructive" loading={busy === "purchase"} onClick={() => void allowPurchases()}>
              Cho phép
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}
