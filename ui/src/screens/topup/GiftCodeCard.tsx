import { Gift } from "lucide-react";
import { useState, type FormEvent } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Card, CardHeader } from "@/components/ui/card";
import { Input } from "@/components/ui/input";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";

export function GiftCodeCard({ onRedeemed }: { onRedeemed: () => void }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const trimmed = code.trim();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === "" || busy) return;
    setBusy(true);
    try {
      const reply = await callCommand<{ message?: unknown } | null>("redeem_gift", { code: trimmed });
      const message = reply && typeof reply.message === "string" && reply.message !== "" ? reply.message : "Đã đổi mã";
      toast.success(message);
      setCode("");
      onRedeemed();
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card className="max-w-[520px] pb-6">
      <CardHeader icon={<Gift />} title="Gift Code" description="Nhập mã để cộng vào số dư." />
      <form className="mt-4 flex gap-2 px-6" onSubmit={(event) => void submit(event)}>
        <Input
          placeholder="Mã quà tặng"
          aria-label="Gift Code"
          autoComplete="off"
          spellCheck={false}
          className="font-medium tracking-[0.12em] placeholder:tracking-normal"
          value={code}
          onChange={(event) => setCode(event.target.value.toUpperCase())}
        />
        <Button type="submit" variant="outline" size="lg" loading={busy} disabled={trimmed === ""}>
          Đổi mã
        </Button>
      </form>
    </Card>
  );
}
