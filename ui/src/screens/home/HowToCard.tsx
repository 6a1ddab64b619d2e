import { BookOpen } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card, CardHeader } from "@/components/ui/card";
import { openExternal } from "@/lib/actions";
import { supportLinks } from "@/lib/keyTypes";

/** How to use the one key of the account. */
export function HowToCard({ port }: { port: number | null | undefined }) {
  const address = port === null || port === undefined ? "cổng" : `127.0.0.1:${port}`;
  const steps = [
    { title: "Kết nối", line: "Nhận IP dân cư Việt Nam." },
    { title: "Dán cổng", line: `${address} vào trình duyệt hoặc app.` },
    { title: "Đổi IP", line: "Bấm Đổi IP, cổng giữ nguyên." },
  ];
  return (
    <Card>
      <CardHeader
        title="Cách dùng"
        className="items-center pt-4"
        actions={
          <Button variant="ghost" size="sm" onClick={() => void openExternal(supportLinks.guide)}>
            <BookOpen aria-hidden="true" />
            Hướng dẫn
          </Button>
        }
      />
      <ol className="grid grid-cols-3 gap-4 px-6 pt-3 pb-5">
        {steps.map((step, index) => (
          <li key={step.title} className="min-w-0">
            <div className="text-body font-semibold">
              <span className="tabular mr-1 text-accent-foreground">{index + 1}.</span>
              {step.title}
            </div>
            <div className="mt-0.5 text-small text-muted-foreground">{step.line}</div>
          </li>
        ))}
      </ol>
    </Card>
  );
}
