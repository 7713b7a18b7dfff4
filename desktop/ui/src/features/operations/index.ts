export { OperationsScreen } from "./components/OperationsScreen";
