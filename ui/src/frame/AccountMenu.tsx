import { LogOut, Settings, Wallet } from "lucide-react";
import { useRef, useState } from "react";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { formatMoney } from "@/lib/format";
import { mergeClasses } from "@/lib/utils";
import { useStore } from "@/store/store";
import { initials } from "./initials";
import { LogoutDialog } from "./LogoutDialog";

export function AccountMenu() {
  const { user, userStale, navigate } = useStore();
  const [logoutOpen, setLogoutOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  // Until the account answers there is nobody to name; "?" would read as an unknown account.
  const letters = user ? initials(user) : "";
  const name = user?.showName || user?.userName || "Tài khoản";
  const contact = user?.phoneNumber || user?.email;

  return (
    <>
      <DropdownMenu>
        <DropdownMenuTrigger
          ref={trigger}
          aria-label="Tài khoản"
          className="inline-flex size-7 shrink-0 items-center justify-center rounded-full bg-primary text-micro font-semibold text-primary-foreground transition-colors hover:bg-primary-hover"
        >
          <span aria-hidden="true">{letters}</span>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="start" sideOffset={8} className="w-64">
          <DropdownMenuLabel className="flex items-center gap-2.5 px-2 py-2 text-body tracking-normal text-foreground normal-case">
            <span
              aria-hidden="true"
              className="flex size-9 shrink-0 items-center justify-center rounded-full bg-accent text-small font-semibold text-accent-foreground"
            >
              {letters}
            </span>
            <span className="min-w-0 flex-1">
              <span className="block truncate font-semibold">{name}</span>
              {contact && <span className="block truncate text-small text-muted-foreground">{contact}</span>}
            </span>
          </DropdownMenuLabel>
          <DropdownMenuSeparator />
          <DropdownMenuItem onSelect={() => navigate("topup")}>
            <Wallet aria-hidden="true" />
            <span className="flex-1">Số dư</span>
            <span className={mergeClasses("tabular font-semibold", userStale && "text-warning")}>
              {user ? formatMoney(user.balance) : "—"}
            </span>
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => navigate("settings")}>
            <Settings aria-hidden="true" />
            Cài đặt
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem
            className="text-destructive [&_svg]:text-destructive"
            onSelect={() => setLogoutOpen(true)}
          >
            <LogOut aria-hidden="true" />
            Đăng xuất
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      <LogoutDialog open={logoutOpen} onOpenChange={setLogoutOpen} returnFocusTo={trigger} />
    </>
  );
}
