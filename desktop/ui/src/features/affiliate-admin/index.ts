export { AffiliateCentre } from "./components/AffiliateCentre";
