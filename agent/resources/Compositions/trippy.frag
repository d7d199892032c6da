// Trippy: the picture's colours cycle through the hues with time (each
// brightness a hue of its own), laid over the last frame, which is zoomed
// in a little and turned, so colours stream out of the middle. Everything
// that depends only on time comes in as inputs (the turn from an
// interpolation), so no pixel pays for a sine.
#version 120
#extension GL_ARB_texture_rectangle : enable

uniform sampler2DRect inputImage;
uniform sampler2DRect inputFeedback;  // the last frame's result; none at first
uniform vec2 inputImageSize;
uniform vec2 inputFeedbackSize;
uniform float time;
uniform float speed;   // turns of the colour wheel in 4 s
uniform float trails;  // how much of the last frame stays
uniform float turn;    // the last frame's turn, radians (small)

void main() {
    vec4 now = texture2DRect(inputImage, gl_TexCoord[0].st);
    float luma = dot(now.rgb, vec3(0.299, 0.587, 0.114));
    // A saturated hue for the phase (a triangle wave per channel), shaded
    // by the picture's brightness.
    float phase = time * speed * 0.25 + luma * 1.5;
    vec3 hue = clamp(abs(fract(phase + vec3(0.0, 0.6667, 0.3333)) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
    vec3 colour = mix(now.rgb, hue * (0.45 + 0.9 * luma), 0.85);

    // The last frame, 4 % larger and turned (a small angle: sin a ~ a).
    vec2 p = (gl_TexCoord[0].st / inputImageSize - 0.5) * 0.96;
    vec2 warped = vec2(p.x - turn * p.y, p.y + turn * p.x) + 0.5;
    vec4 last = texture2DRect(inputFeedback, warped * inputFeedbackSize);
    vec3 mixed = mix(colour, mix(last.rgb, last.gbr, 0.15), trails * last.a);
    // Mixing frames greys the colours: saturate them again.
    gl_FragColor = vec4(clamp(mix(vec3(dot(mixed, vec3(0.333))), mixed, 1.8), 0.0, 1.0), 1.0);
}
