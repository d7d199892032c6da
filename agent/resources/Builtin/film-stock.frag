#version 120
#extension GL_ARB_texture_rectangle : enable
// Film Stock: the picture as worn old film, faded warm, with grain, vertical scratches and flicker that change every film frame.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float inputAge;        // 0 to 1: how faded and yellowed the film is
uniform float inputGrain;      // 0 to 1
uniform float inputScratches;  // 0 to 1: how many scratches show
uniform float inputFlicker;    // 0 to 1: how much the projector's light wavers
uniform float seed;            // the time, wrapped

// A pseudo-random number in 0..1 for a point, without a texture.
float random(vec2 at) {
    vec2 q = fract(at * vec2(0.1353, 0.1193));
    q += dot(q, q.yx + 23.17);
    return fract((q.x + 0.31) * (q.y + 0.17) * 91.7);
}

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec4 p = texture2DRect(inputImage, at);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    float frame = floor(seed * 18.0);  // old film runs at 18 frames a second

    float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    vec3 toned = mix(vec3(0.14, 0.09, 0.05), vec3(1.0, 0.93, 0.78), l);
    c = mix(c, toned, 0.5 + 0.5 * inputAge);
    c = mix(c, vec3(0.55, 0.5, 0.42), 0.3 * inputAge);  // faded: lifted blacks, dull whites

    c *= 1.0 - inputFlicker * (0.1 + 0.2 * random(vec2(frame, 7.0)));
    c += (random(floor(at * 0.5) + frame * vec2(17.0, 29.0)) - 0.5) * 0.35 * inputGrain;

    // The film is eight columns wide (at 1280 pixels across), each with at
    // most one scratch: so one look-up per pixel finds it, however many show.
    // A scratch stays four frames in one place, is one to four pixels wide,
    // light (the base scratched) or dark (the emulsion), and fades in and out
    // along its length. In a small picture it is still a pixel wide.
    float x = at.x * 1280.0 / inputImageSize.x;
    float column = floor(x / 160.0);
    float k = floor(frame * 0.25);
    float place = (column + 0.1 + 0.8 * random(vec2(column * 7.0 + 0.5, k * 11.0 + 3.0))) * 160.0;
    float pick = random(vec2(column * 5.0 + 2.5, k * 13.0 + 1.0));
    float halfWidth = max(0.5 + 1.5 * fract(pick * 17.0), 960.0 / inputImageSize.x);
    float line = clamp(1.0 + halfWidth - abs(x - place), 0.0, 1.0) * step(pick, inputScratches * 0.9);
    float along = abs(fract(at.y / inputImageSize.y * (0.7 + column * 0.3) + pick + frame * 0.05) * 2.0 - 1.0);
    vec3 scratch = fract(pick * 31.0) < 0.3 ? vec3(0.1, 0.08, 0.05) : vec3(0.95, 0.92, 0.84);
    c = mix(c, scratch, line * (0.55 + 0.45 * along));
    vec2 fromMiddle = (at - 0.5 * inputImageSize) / inputImageSize.y;
    c *= 1.0 - 0.4 * smoothstep(0.16, 0.8, dot(fromMiddle, fromMiddle));
    gl_FragColor = vec4(clamp(c, 0.0, 1.0) * p.a, p.a);
}
