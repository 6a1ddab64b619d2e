import { MapPin, MonitorSmartphone, RefreshCw } from "lucide-react";
import type { ReactNode } from "react";
import { Logo } from "@/components/Logo";

const GRID =
  "linear-gradient(to right, rgb(255 255 255 / 0.05) 1px, transparent 1px), " +
  "linear-gradient(to bottom, rgb(255 255 255 / 0.05) 1px, transparent 1px)";
const GRID_MASK = "radial-gradient(ellipse at 30% 40%, #000 20%, transparent 70%)";

function Point({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <li className="flex items-center gap-3">
      <span className="flex size-8 shrink-0 items-center justify-center rounded-md bg-white/5 text-[#7aa5ff] ring-1 ring-white/10 [&_svg]:size-4">
        {icon}
      </span>
      <span className="text-body text-white/70">{children}</span>
    </li>
  );
}

/** The dark panel at the left of the sign-in screen, the same in both themes. */
export function BrandPanel() {
  return (
    <aside
      className="relative flex h-full w-[44%] max-w-[480px] shrink-0 flex-col justify-between overflow-hidden border-r border-white/6 bg-[#0a0c12] p-10 text-white"
      data-slot="brand-panel"
    >
      <div
        aria-hidden="true"
        className="pointer-events-none absolute inset-0 opacity-35"
        style={{ backgroundImage: GRID, backgroundSize: "32px 32px", maskImage: GRID_MASK, WebkitMaskImage: GRID_MASK }}
      />
      <div
        aria-hidden="true"
        className="pointer-events-none absolute -top-40 -left-32 size-[560px] rounded-full"
        style={{ background: "radial-gradient(circle, rgba(31,95,234,0.38), transparent 70%)" }}
      />
      <div
        aria-hidden="true"
        className="pointer-events-none absolute -right-24 -bottom-48 size-[460px] rounded-full"
        style={{ background: "radial-gradient(circle, rgba(21,87,232,0.26), transparent 70%)" }}
      />

      <div className="relative flex items-center gap-2.5">
        <Logo size={32} />
        <span className="text-heading font-semibold tracking-tight">Quillmark</span>
      </div>

      <div className="relative">
        <p className="text-[30px] leading-[38px] font-semibold tracking-[-0.02em]">
          Proxy IP dân cư Việt Nam,
          <br />
          <span className="text-[#7aa5ff]">đổi IP một chạm.</span>
        </p>
        <ul className="mt-8 flex flex-col gap-4">
          <Point icon={<MapPin />}>IP dân cư Viettel, VNPT, FPT theo tỉnh</Point>
          <Point icon={<RefreshCw />}>Cổng 127.0.0.1 giữ nguyên khi đổi IP</Point>
          <Point icon={<MonitorSmartphone />}>Proxy toàn máy một chạm</Point>
        </ul>
      </div>

      <p className="relative text-small text-white/40">Tài khoản dùng chung với quillmark.vn · Hỗ trợ qua Zalo</p>
    </aside>
  );
}
