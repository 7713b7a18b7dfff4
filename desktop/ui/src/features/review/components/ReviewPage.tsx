// The review centre (page `review`): the product table or the clip grid, and the open clip.
import "../review.css";
import type { StatusSnapshot } from "../../../bridge/status";
import { ClipGrid } from "./ClipGrid";
import { ClipModal } from "./ClipModal";
import { ProductTable } from "./ProductTable";

export interface ReviewPageProps {
  snapshot: StatusSnapshot;
  navigate: (page: "live") => void;
  reviewTab: "products" | "clips";
  openClip: string | null;
  setOpenClip: (metadata: string | null) => void;
  openSampling: (session: string) => void;
}

export function ReviewPage({ snapshot, navigate, reviewTab, openClip, setOpenClip, openSampling }: ReviewPageProps) {
  return (
    <section className="page review">
      {reviewTab === "products" ? (
        <ProductTable snapshot={snapshot} openSampling={openSampling} openMonitor={() => navigate("live")} />
      ) : (
        <ClipGrid snapshot={snapshot} openClip={setOpenClip} />
      )}
      {openClip ? <ClipModal key={openClip} metadata={openClip} onClose={() => setOpenClip(null)} /> : null}
    </section>
  );
}
