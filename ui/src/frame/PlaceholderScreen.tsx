import { LayoutGrid } from "lucide-react";
import { EmptyState } from "@/components/EmptyState";
import { ScreenFrame } from "@/components/ScreenFrame";

/** Stands in for a screen that is not built yet. */
export function PlaceholderScreen({ title }: { title: string }) {
  return (
    <ScreenFrame bodyClassName="flex items-center justify-center p-4">
      <div data-screen-placeholder="">
        <EmptyState icon={<LayoutGrid />} title={title} />
      </div>
    </ScreenFrame>
  );
}
