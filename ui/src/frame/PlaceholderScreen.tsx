import { LayoutGrid } from "lucide-react";
import { EmptyState } from "@/components/EmptyState";

/** Stands in for a screen that is not built yet. */
export function PlaceholderScreen({ title }: { title: string }) {
  return (
    <div className="flex h-full items-center justify-center" data-screen-placeholder="">
      <EmptyState icon={<LayoutGrid />} title={title} />
    </div>
  );
}
