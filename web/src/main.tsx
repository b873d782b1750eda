import { render } from 'preact';
import { App } from './App';
import { installErrorReporting } from './report';
import './style.css';

installErrorReporting();
render(<App />, document.getElementById('app')!);
