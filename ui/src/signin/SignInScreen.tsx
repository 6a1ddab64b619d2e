import { BrandPanel } from "./BrandPanel";
import { SignInFlow } from "./SignInFlow";

/** What fills the window while nobody is signed in. */
export function SignInScreen() {
  return (
    <div className="flex h-full bg-background" data-view="signin">
      <BrandPanel />
      <main className="flex min-w-0 flex-1 overflow-y-auto p-10">
        <div className="m-auto w-full max-w-[360px]">
          <SignInFlow />
        </div>
      </main>
    </div>
  );
}
