export { AffiliateCentre } from "./components/AffiliateCentre";
export { AffiliatesAdmin } from "./components/AffiliatesAdmin";
