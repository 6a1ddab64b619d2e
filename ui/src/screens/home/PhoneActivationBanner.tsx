import { Gift } from "lucide-react";
import { Button } from "@/components/ui/button";

export interface PhoneActivationBannerProps {
  onOpen: () => void;
  onDismiss: () => void;
}

export function PhoneActivationBanner({ onOpen, onDismiss }: PhoneActivationBannerProps) {
  return (
    <section
      aria-label="Kích hoạt SĐT"
      className="flex animate-rise items-center gap-3 rounded-lg border border-primary/25 bg-accent px-4 py-3"
    >
      <div className="flex size-9 shrink-0 items-center justify-center rounded-md bg-primary text-primary-foreground">
        <Gift aria-hidden="true" className="size-[18px]" />
      </div>
      <div className="min-w-0 flex-1">
        <div className="text-body font-semibold">Kích hoạt SĐT, nhận 22.500đ</div>
        <div className="text-small text-muted-foreground">Xác minh qua Zalo để dùng thử cả 3 loại key.</div>
      </div>
      <Button variant="ghost" size="sm" onClick={onDismiss}>
        Để sau
      </Button>
      <Button size="sm" onClick={onOpen}>
        Kích hoạt
      </Button>
    </section>
  );
}
