import { Logo } from "@/components/Logo";

/** The signed-out layout; stands in until the sign-in screens are built. */
export function SignInScreen() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3" data-screen-placeholder="">
      <Logo size={44} />
      <h1 className="text-title font-semibold">Đăng nhập</h1>
    </div>
  );
}
