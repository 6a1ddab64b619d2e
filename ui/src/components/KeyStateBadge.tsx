import { isKeyExpired } from "@/lib/format";
import type { KeyStatus, KeyView } from "@/lib/types";
import { Badge } from "./ui/badge";

export function KeyStateBadge({
  keyView,
  status,
  now,
}: {
  keyView: Pick<KeyView, "isActive" | "expiredAt">;
  status?: Pick<KeyStatus, "connected" | "systemProxy"> | null;
  now?: number;
}) {
  if (isKeyExpired(keyView, now)) {
    return (
      <Badge variant="danger" dot>
        Hết hạn
      </Badge>
    );
  }
  if (status?.systemProxy) {
    return (
      <Badge variant="solid" dot>
        Toàn máy
      </Badge>
    );
  }
  if (status?.connected) {
    return (
      <Badge variant="accent" dot>
        Đang chạy
      </Badge>
    );
  }
  return (
    <Badge variant="default" dot>
      Tắt
    </Badge>
  );
}
