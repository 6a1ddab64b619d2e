import { AlertCircle, WifiOff } from "lucide-react";
import { Button } from "./ui/button";
import { EmptyState } from "./EmptyState";

export interface ErrorStateProps {
  message: string;
  onRetry?: () => void;
  offline?: boolean;
  className?: string;
}

export function ErrorState({ message, onRetry, offline = false, className }: ErrorStateProps) {
  return (
    <EmptyState
      className={className}
      icon={offline ? <WifiOff /> : <AlertCircle />}
      title={offline ? "Không có kết nối mạng" : "Chưa tải được dữ liệu"}
      description={message}
      actions={
        onRetry && (
          <Button variant="outline" onClick={onRetry}>
            Thử lại
          </Button>
        )
      }
    />
  );
}
