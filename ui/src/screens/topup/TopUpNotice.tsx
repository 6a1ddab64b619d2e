import { Info, TriangleAlert } from "lucide-react";

export function TopUpNotice() {
  return (
    <div className="flex flex-col gap-2 rounded-md border border-border bg-raised px-4 py-3 text-small">
      <p className="flex items-start gap-2 text-muted-foreground">
        <Info className="mt-px size-3.5 shrink-0" aria-hidden="true" />
        Ghi đúng nội dung. Tiền vào sau khoảng 20 giây.
      </p>
      <p className="flex items-start gap-2 text-foreground">
        <TriangleAlert className="mt-px size-3.5 shrink-0 text-warning" aria-hidden="true" />
        Quillmark không nạp hộ. Không chuyển cho ai tự xưng là nhân viên.
      </p>
    </div>
  );
}
